#pragma once
// Patterns used by the admission check: URL patterns for remote origins and globs for window and
// web-view labels. Both are compiled once, when made, and throw PatternError for text they do not
// support, so that a pattern can never quietly mean something other than what it says.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

class PatternError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A label glob: "*" stands for any run of characters (none included); every other character
// stands for itself. Matched against the whole label, case-sensitively.
class Glob {
 public:
  explicit Glob(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

// The parts of an absolute hierarchical URL as the matcher compares them: scheme and host
// lower-cased, the port empty when unstated or equal to the scheme's default port, the path "/"
// when empty. Query and fragment are split off and not kept.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};

// Parses scheme://[userinfo@]host[:port][/path][?query][#fragment]; nullopt for anything else.
std::optional<UrlParts> parse_url(std::string_view url);

// A URL pattern made from a constructor string, in the subset this framework supports:
//   <protocol>://<hostname>[:<port>][<pathname>]
// protocol, hostname and port are literal; the pathname is literal text with "*" wildcards.
// An absent, empty or "/" pathname matches any path, and search and hash always match any value.
// Refused at construction: named groups (":x"), regular-expression groups ("(...)"), modifiers
// ("?", "+"), groups ("{...}"), escapes, wildcards outside the pathname, user info, and explicit
// search or hash components.
class UrlPattern {
 public:
  explicit UrlPattern(std::string_view constructor_string);
  bool matches(std::string_view url) const;
  bool matches(const UrlParts& url) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  std::string protocol_;
  std::string hostname_;
  std::string port_;  // empty: the protocol's default port
  Glob pathname_;
};

}  // namespace fw
