/*
 * Tests a store that keeps answer bytes under random tokens and gives them back once. Each entry
 * is tied to an origin, a holder number and the time it was put. take hands the bytes to a caller
 * from the same origin. reclaim also requires the same holder. Any ask for a token spends it,
 * whether or not the bytes are handed over, and entries die after kAnswerLifetime. origin_of
 * supplies the origin strings these checks compare.
 */
#include <gtest/gtest.h>

#include <set>

#include "framework/answer_tokens.hpp"

namespace {

using fw::AnswerTokens;
using namespace std::chrono_literals;

TEST(AnswerOrigin, OfUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"kova://localhost/setup.html", "kova://localhost"},
      {"kova://localhost", "kova://localhost"},
      {"HTTPS://Portal.Example.COM/a/b?x=1#y", "https://portal.example.com"},
      {"https://portal.example.com:443/", "https://portal.example.com"},
      {"https://portal.example.com:8443/", "https://portal.example.com:8443"},
      {"http://127.0.0.1:80/x", "http://127.0.0.1"},
      {"http://user:pw@host.test:81/", "http://host.test:81"},
      {"about:blank", ""},
      {"", ""},
      {"https:///path", ""},
  };
  // Bound as a pair of C strings, so each comparison is against a std::string built from the
  // expected literal.
  for (const auto& [url, origin] : cases) EXPECT_EQ(fw::origin_of(url), origin) << url;
}

// A thousand draws must all be 32 lowercase hex characters, which is 128 bits, and all distinct;
// the set size catches any repeat.
TEST(AnswerTokens, TokensAreLongRandomAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string token = fw::random_token();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The third argument of put is the holder that reclaim compares against; the fourth is the time of
// issue, from which expiry is counted.
TEST(AnswerTokens, GivenOnceToTheirOwnOriginOnly) {
  AnswerTokens tokens;
  const auto now = AnswerTokens::Clock::now();
  const std::string token = tokens.put({1, 2, 3}, "kova://localhost", 1, now);
  EXPECT_EQ(tokens.take(token, "kova://localhost", now + 1s), (fw::Bytes{1, 2, 3}));
  EXPECT_EQ(tokens.take(token, "kova://localhost", now + 1s), std::nullopt);  // one time only

  // Another origin gets nothing, and the token is spent.
  const std::string other = tokens.put({4}, "https://portal.example.com", 1, now);
  // The wrong origin gets nothing, and the entry is removed anyway, so the right origin asking
  // next also gets nothing.
  EXPECT_EQ(tokens.take(other, "https://evil.example.com", now), std::nullopt);
  EXPECT_EQ(tokens.take(other, "https://portal.example.com", now), std::nullopt);

  // A document without an origin of its own never gets its bytes this way.
  const std::string opaque = tokens.put({5}, "", 1, now);
  // An empty origin never matches, not even another empty origin.
  EXPECT_EQ(tokens.take(opaque, "", now), std::nullopt);

  EXPECT_EQ(tokens.take("not-a-token", "kova://localhost", now), std::nullopt);
  // drop_expired returns how many entries are still held after dropping. Every token above has
  // been spent by a take, so nothing remains and the count is 0.
  EXPECT_EQ(tokens.drop_expired(now), 0u);
}

TEST(AnswerTokens, ExpireAndAreDropped) {
  AnswerTokens tokens;
  const auto now = AnswerTokens::Clock::now();
  const std::string late = tokens.put({1}, "kova://localhost", 1, now);
  // Expiry is inclusive: a take at exactly put time plus kAnswerLifetime fails, and it removes the
  // entry.
  EXPECT_EQ(tokens.take(late, "kova://localhost", now + fw::kAnswerLifetime), std::nullopt);

  tokens.put({2}, "kova://localhost", 1, now);
  tokens.put({3}, "kova://localhost", 1, now + 20s);
  // Trace: "late" is gone, leaving {2} put at now and {3} put at now+20s. Just before the lifetime
  // ends both are kept (2). At the boundary {2} goes (1). At 20s past the boundary {3} goes too
  // (0).
  EXPECT_EQ(tokens.drop_expired(now + fw::kAnswerLifetime - 1ms), 2u);
  EXPECT_EQ(tokens.drop_expired(now + fw::kAnswerLifetime), 1u);
  EXPECT_EQ(tokens.drop_expired(now + 20s + fw::kAnswerLifetime), 0u);
}

// put without a time stamps the entry itself. reclaim and take share the same entries, so after
// one reclaim neither route can get the bytes.
TEST(AnswerTokens, ReclaimedForTheOtherRouteOnce) {
  AnswerTokens tokens;
  const std::string token = tokens.put({7, 8}, "https://portal.example.com", 1);
  EXPECT_EQ(tokens.reclaim(token, "https://portal.example.com", 1), (fw::Bytes{7, 8}));
  EXPECT_EQ(tokens.reclaim(token, "https://portal.example.com", 1), std::nullopt);
  EXPECT_EQ(tokens.take(token, "https://portal.example.com"), std::nullopt);
}

// Given back only to the web view and the origin they were kept for, before they expire; a
// wrong ask spends the token all the same.
TEST(AnswerTokens, ReclaimedOnlyByTheirOwnWebViewAndOrigin) {
  // Each case differs from the kept entry in one respect: holder, origin or time.
  struct Case {
    const char* what;
    const char* kept_origin;
    const char* asking_origin;
    std::uint64_t asking_holder;
    std::chrono::seconds later;
  };
  const Case cases[] = {
      {"another web view", "https://portal.example.com", "https://portal.example.com", 2, 0s},
      {"another origin", "https://portal.example.com", "kova://localhost", 1, 0s},
      {"a portal asking for a local page's", "kova://localhost", "https://portal.example.com", 1, 0s},
      {"a document without an origin", "", "", 1, 0s},
      {"too late", "https://portal.example.com", "https://portal.example.com", 1, fw::kAnswerLifetime},
  };
  // A fresh store per case, so the second reclaim, with the right origin, holder and time, can
  // only fail because the first wrong ask already spent the token.
  for (const Case& c : cases) {
    AnswerTokens tokens;
    const auto now = AnswerTokens::Clock::now();
    const std::string token = tokens.put({9}, c.kept_origin, 1, now);
    EXPECT_EQ(tokens.reclaim(token, c.asking_origin, c.asking_holder, now + c.later), std::nullopt) << c.what;
    EXPECT_EQ(tokens.reclaim(token, c.kept_origin, 1, now), std::nullopt) << c.what << ": the token is spent";
  }
}

}  // namespace
