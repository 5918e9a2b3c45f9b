/*
 * Keeps raw answer bytes under random one-time tokens and hands each out at most once. put draws a
 * token and stores the bytes with their origin, holder and an expiry kAnswerLifetime after now.
 * take and reclaim erase a found entry before checking expiry, origin and (for reclaim) holder, so
 * a wrong or late request still uses the token up. drop_expired sweeps entries nobody fetched, and
 * origin_of yields the strings that origins are compared by.
 */
#include "framework/answer_tokens.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace fw {

namespace {
// Each byte goes to tolower as unsigned char, so bytes above 127 never reach it as negative
// values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

std::string origin_of(std::string_view url) {
  const auto colon = url.find("://");
  // No "://", or an empty scheme before it, gives the empty origin, which take and reclaim never
  // accept.
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return {};
  std::string authority = lower(rest);
  if ((scheme == "https" && authority.ends_with(":443")) || (scheme == "http" && authority.ends_with(":80")))
    authority.erase(authority.rfind(':'));
  return scheme + "://" + authority;
}

std::string random_token() {
  std::array<unsigned char, 16> raw{};
  std::size_t filled = 0;
  while (filled < raw.size()) {
    // getrandom may fill fewer bytes than asked or be interrupted by a signal (EINTR), so the loop
    // retries until all 16 bytes are filled.
    const ssize_t n = ::getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("no random numbers for an answer token");
    filled += static_cast<std::size_t>(n);
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : raw) {
    // High nibble first: each byte gives two hex digits, 16 bytes give 32.
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 15]);
  }
  return token;
}

std::string AnswerTokens::put(Bytes bytes, std::string origin, std::uint64_t holder, Clock::time_point now) {
  std::string token = random_token();
  // The token is drawn outside the lock; an equal token already kept would be overwritten.
  std::lock_guard lock(mutex_);
  kept_[token] = Kept{std::move(bytes), std::move(origin), holder, now + kAnswerLifetime};
  return token;
}

std::optional<Bytes> AnswerTokens::take(std::string_view token, std::string_view initiator_origin,
                                        Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = kept_.find(token);
  if (found == kept_.end()) return std::nullopt;
  // The entry is erased before the checks, so a request from another origin or after expiry also
  // consumes the token.
  Kept kept = std::move(found->second);
  kept_.erase(found);
  if (now >= kept.expires || kept.origin.empty() || kept.origin != initiator_origin) return std::nullopt;
  return std::move(kept.bytes);
}

std::optional<Bytes> AnswerTokens::reclaim(std::string_view token, std::string_view origin, std::uint64_t holder,
                                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = kept_.find(token);
  if (found == kept_.end()) return std::nullopt;
  Kept kept = std::move(found->second);
  kept_.erase(found);
  // The same rule as take, with the holder required to match as well.
  if (now >= kept.expires || kept.origin.empty() || kept.origin != origin || kept.holder != holder) return std::nullopt;
  return std::move(kept.bytes);
}

std::size_t AnswerTokens::drop_expired(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // An entry counts as expired from the instant now reaches expires, as in take and reclaim.
  std::erase_if(kept_, [now](const auto& entry) { return now >= entry.second.expires; });
  return kept_.size();
}

}  // namespace fw
