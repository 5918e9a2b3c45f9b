#pragma once
// Raw answers kept for their page to fetch. A raw answer of some size goes to the page fastest
// as the body of a request on the local-page origin, which the engine hands to the page as an
// ArrayBuffer without any text in between. The bytes wait here under a one-time token that
// cannot be guessed, are given out once, only to a request whose initiator is the origin of the
// document they were made for, and only until they expire.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.hpp"

namespace fw {

// The path on the local-page origin under which tokens are fetched: "/__fw/answer/<token>".
inline constexpr std::string_view kAnswerPath = "/__fw/answer/";

// How long a token stays good.
inline constexpr std::chrono::seconds kAnswerLifetime{30};

// The origin ("scheme://host[:port]") of an absolute URL, lower-case scheme and host, without
// the default port of http and https; empty for a URL it cannot read.
std::string origin_of(std::string_view url);

// 32 lower-case hex digits from the system's random source.
std::string random_token();

// Thread-safe.
class AnswerTokens {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps the bytes for a document of `origin` in the web view `holder` (a number that names
  // the web view's channel end) and answers the token they are fetched with.
  std::string put(Bytes bytes, std::string origin, std::uint64_t holder, Clock::time_point now = Clock::now());
  // The bytes once: for the token's own origin before it expires. A token that is asked for by
  // another origin or too late is gone all the same.
  std::optional<Bytes> take(std::string_view token, std::string_view initiator_origin,
                            Clock::time_point now = Clock::now());
  // The bytes back for another route: to the channel end of the web view they were kept for,
  // for a document of their own origin, before they expire. A token asked for by another web
  // view, another origin or too late is gone all the same.
  std::optional<Bytes> reclaim(std::string_view token, std::string_view origin, std::uint64_t holder,
                               Clock::time_point now = Clock::now());
  // Drops what has expired; answers how many are still kept.
  std::size_t drop_expired(Clock::time_point now = Clock::now());

 private:
  struct Kept {
    Bytes bytes;
    std::string origin;
    std::uint64_t holder = 0;
    Clock::time_point expires;
  };
  std::mutex mutex_;
  std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace fw
