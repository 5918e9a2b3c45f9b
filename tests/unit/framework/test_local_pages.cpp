/*
 * Turns a URL into a response from a table of stored files reached through a lookup callback.
 * serve_local_page decodes the path, forms keys and tries them in turn, picks the content type
 * from the name and replaces invalid UTF-8 in text/html bodies. In every case of the first table
 * it sets exactly two headers. FakeTable supplies the callback and records each key asked, so the
 * order of tries can be checked. The key, content-type and UTF-8 helpers are also checked alone
 * against small tables.
 */
#include "framework/local_pages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using fw::Bytes;

// URLs on this origin name pages, and its scheme and host match without regard to case. Any other
// origin, even one that only starts with this text, is answered as if no page were named.
constexpr std::string_view kOrigin = "kova://localhost";
constexpr std::string_view kSetupHtml = "<!doctype html><title>Setup \xC3\xA9</title>";
constexpr std::string_view kXterm = "/* xterm */";

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A small in-memory table; records every key it is asked for.
class FakeTable {
 public:
  FakeTable() {
    files_["/setup.html"] = bytes(kSetupHtml);
    files_["/setup.js"] = bytes("console.log(1);");
    files_["/setup.css"] = bytes("body{}");
    files_["/vendor/xterm.js"] = bytes(kXterm);
    // Holds invalid UTF-8, like broken.js, so the two responses show that replacement happens only
    // for the page.
    files_["/broken.html"] = bytes(
        "a\xFF"
        "b\xE2\x82");
    files_["/broken.js"] = bytes("a\xFF");
    files_["/logo.png"] = bytes("\x89PNG");
    files_["/data.json"] = bytes("{}");
    files_["/blob.bin"] = Bytes{0x00, 0x01};
    files_["/notes"] = bytes("plain notes");
  }
  // The returned function captures this, so the table must outlive it. It records each key before
  // looking it up, misses included, and answers a miss with nullopt.
  fw::PageLookup lookup() {
    return [this](std::string_view key) -> std::optional<Bytes> {
      asked.emplace_back(key);
      const auto it = files_.find(std::string(key));
      if (it == files_.end()) return std::nullopt;
      return it->second;
    };
  }
  // Keys in the order they were asked; a fresh table per request keeps one request's tries apart
  // from the next.
  std::vector<std::string> asked;

 private:
  std::map<std::string, Bytes> files_;
};

struct Case {
  std::string url;
  int status;
  std::string content_type;
  std::string body;
};

TEST(LocalPages, AnswersEachRequestByItsPath) {
  const std::string setup(kSetupHtml);
  const std::string xterm(kXterm);
  const std::string index_missing = "asset not found: index.html";
  // The path is cut at the first "?" or "#", percent-decoded, and split at "/" and "\\" with empty
  // pieces dropped, so setup.html/, vendor%2Fxterm.js and //vendor//xterm.js all reach stored
  // files. Matching is case-sensitive. A miss answers 500 with the decoded name, without its
  // leading slash, and an empty path names index.html.
  const std::vector<Case> cases = {
      {"kova://localhost/setup.html", 200, "text/html", setup},
      {"kova://localhost/setup.html?lang=en#/connect", 200, "text/html", setup},
      {"kova://localhost/setup.html#frag?not-a-query", 200, "text/html", setup},
      {"kova://localhost/setup", 200, "text/html", setup},
      {"kova://localhost/setup.html/", 200, "text/html", setup},
      {"kova://localhost/se%74up.html", 200, "text/html", setup},
      {"KOVA://LocalHost/setup.html", 200, "text/html", setup},
      {"kova://localhost/Setup.html", 500, "text/plain", "asset not found: Setup.html"},
      {"kova://localhost/setup.htm", 500, "text/plain", "asset not found: setup.htm"},
      {"kova://localhost", 500, "text/plain", index_missing},
      {"kova://localhost/", 500, "text/plain", index_missing},
      {"kova://localhost?x=1", 500, "text/plain", index_missing},
      {"kova://localhost/vendor/xterm.js", 200, "text/javascript", xterm},
      {"kova://localhost/vendor%2Fxterm.js", 200, "text/javascript", xterm},
      {"kova://localhost/vendor%2fxterm.js", 200, "text/javascript", xterm},
      {"kova://localhost/vendor\\xterm.js", 200, "text/javascript", xterm},
      {"kova://localhost/vendor%5Cxterm.js", 200, "text/javascript", xterm},
      {"kova://localhost//vendor//xterm.js", 200, "text/javascript", xterm},
      {"kova://localhost/setup.js?id=4", 200, "text/javascript", "console.log(1);"},
      {"kova://localhost/setup.css", 200, "text/css", "body{}"},
      {"kova://localhost/logo.png", 200, "image/png", "\x89PNG"},
      {"kova://localhost/data.json", 200, "application/json", "{}"},
      {"kova://localhost/blob.bin", 200, "application/octet-stream", std::string("\x00\x01", 2)},
      {"kova://localhost/notes", 200, "text/html", "plain notes"},
      // Invalid UTF-8 is replaced in pages only; other files go out as stored.
      {"kova://localhost/broken.html", 200, "text/html",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"kova://localhost/broken", 200, "text/html",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"kova://localhost/broken.js", 200, "text/javascript", "a\xFF"},
      // Names are percent-decoded as UTF-8 with U+FFFD for bad bytes; a lone "%" stays.
      {"kova://localhost/%E9t%C3%A9", 500, "text/plain", "asset not found: \xEF\xBF\xBDt\xC3\xA9"},
      {"kova://localhost/100%", 500, "text/plain", "asset not found: 100%"},
      {"kova://localhost/a%2", 500, "text/plain", "asset not found: a%2"},
      // Other origins name no page at all.
      {"https://portal.kova.example/setup.html", 500, "text/plain", index_missing},
      {"kova://localhostx/setup.html", 500, "text/plain", index_missing},
      {"kova://localhost.evil/setup.html", 500, "text/plain", index_missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FakeTable table;
    const fw::PageResponse r = fw::serve_local_page(c.url, kOrigin, kOrigin, table.lookup());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(text(r.body), c.body);
    std::set<std::string> names;
    for (const auto& [name, value] : r.headers) names.insert(name);
    // Exactly these two headers, by name; r.header finds them regardless of case, as the lowercase
    // content-type lookup shows.
    EXPECT_EQ(names, (std::set<std::string>{"Access-Control-Allow-Origin", "Content-Type"}));  // no CSP, no encoding
    EXPECT_EQ(r.header("content-type"), c.content_type);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin);
  }
}

// A miss tries the name, then the name with .html, then the folder's index.html, then the root
// index.html, and reports the name as asked. A hit stops at the first key found.
TEST(LocalPages, TriesTheNameThenPageThenFolderIndexThenIndex) {
  FakeTable table;
  const auto r = fw::serve_local_page("kova://localhost/docs/intro", kOrigin, kOrigin, table.lookup());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(text(r.body), "asset not found: docs/intro");
  EXPECT_EQ(table.asked,
            (std::vector<std::string>{"/docs/intro", "/docs/intro.html", "/docs/intro/index.html", "/index.html"}));

  FakeTable hit;
  fw::serve_local_page("kova://localhost/setup", kOrigin, kOrigin, hit.lookup());
  EXPECT_EQ(hit.asked, (std::vector<std::string>{"/setup", "/setup.html"}));  // stops at the first hit
}

// The allow-origin header takes the third argument, the web view's own origin, for found and
// missing pages alike.
TEST(LocalPages, AllowsTheWebViewsOwnOrigin) {
  const std::string portal = "https://portal.kova.example";
  for (const char* url : {"kova://localhost/setup.html", "kova://localhost/missing"}) {
    SCOPED_TRACE(url);
    FakeTable table;
    const auto r = fw::serve_local_page(url, kOrigin, portal, table.lookup());
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), portal);
  }
}

// A key is "/" followed by the non-empty pieces between "/" or "\\", joined by "/"; with no pieces
// left it is "/" alone.
TEST(LocalPages, FormsKeysFromNonEmptyPieces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"setup.html", "/setup.html"},
      {"vendor/xterm.js", "/vendor/xterm.js"},
      {"vendor\\xterm.js", "/vendor/xterm.js"},
      {"/vendor//\\xterm.js/", "/vendor/xterm.js"},
      {"", "/"},
      {"\\/", "/"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(fw::page_key(name), key) << name;
}

// Only the extension of the last piece counts, matched without case: v1.2/page has none in its
// last piece and is a page, while archive.tar.gz and a trailing "." both get
// application/octet-stream.
TEST(LocalPages, ContentTypeFollowsTheLastPiecesExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.HTML", "text/html"},
      {"x.mjs", "text/javascript"},
      {"f.woff2", "font/woff2"},
      {"i.svg", "image/svg+xml"},
      {"v1.2/page", "text/html"},
      {"archive.tar.gz", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(fw::page_content_type(name), type) << name;
}

// An overlong pair gives two U+FFFD and a surrogate three, while a three-byte sequence cut short
// before "A" gives only one. A NUL byte passes through unchanged.
TEST(LocalPages, Utf8LossyReplacesEachMaximalInvalidSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", fffd},
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82"
       "A",
       fffd + "A"},                   // cut short, then ASCII
      {"A\xF0\x9F\x98", "A" + fffd},  // cut short at the end
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fw::utf8_lossy(in), out) << in;
}

}  // namespace
