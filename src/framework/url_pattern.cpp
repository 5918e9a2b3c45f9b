/*
 * Compiles URL patterns and label globs and matches URLs against them. The pattern constructor
 * throws PatternError on unsupported syntax, then splits the text into a lower-cased protocol, a
 * lower-cased literal hostname, a normalised port and a pathname Glob. parse_url brings a
 * candidate URL to the same form: scheme and host lower-cased, userinfo, query and fragment
 * dropped, and default ports emptied. Matching is then string equality on scheme, host and port,
 * plus a Glob match on the path.
 */
#include "framework/url_pattern.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace fw {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

// ASCII-only tests and case mapping, unaffected by the C locale. Bytes outside A to Z, UTF-8 bytes
// included, pass through lower unchanged.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Printable ASCII without the blank: anything else never appears in a canonical URL.
bool is_url_char(char c) { return c > ' ' && c < 0x7f; }

bool is_host_char(char c) { return is_alpha(c) || is_digit(c) || c == '.' || c == '-'; }

bool is_scheme(std::string_view s) {
  return !s.empty() && is_alpha(s[0]) && std::all_of(s.begin(), s.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

bool is_special_scheme(std::string_view scheme) {
  // These schemes treat a backslash like a slash in parse_url.
  static constexpr std::array<std::string_view, 6> kSpecial = {"ftp", "file", "http", "https", "ws", "wss"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

std::string_view default_port(std::string_view scheme) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPorts = {
      {{"ftp", "21"}, {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}}};
  // An unknown scheme yields an empty view, so no port counts as its default.
  for (const auto& [s, port] : kPorts)
    if (s == scheme) return port;
  return {};
}

// A port as a URL parser keeps it: decimal without leading zeros, empty when it is the scheme's
// default. nullopt when it is not a number from 0 to 65535.
std::optional<std::string> normalised_port(std::string_view scheme, std::string_view digits) {
  // An empty port, as in "host:", counts as unstated.
  if (digits.empty()) return std::string();
  if (!std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  std::uint32_t value = 0;
  // The bound is checked after each digit, so the value never exceeds 655359 and cannot wrap. For
  // http, "0080" becomes 80, then "80", which equals the default and so yields an empty string.
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  std::string port = std::to_string(value);
  return port == default_port(scheme) ? std::string() : port;
}

// Splits "host[:port]" (the IPv6 form "[...]" included) into its two halves.
std::optional<std::pair<std::string_view, std::string_view>> split_host_port(std::string_view hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    // For "[::1]:8080", close is 4, which gives "[::1]" and "8080". Text after ']' that does not
    // start with ':' is rejected.
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    return std::pair{hostport.substr(0, close + 1), rest.empty() ? rest : rest.substr(1)};
  }
  // The first colon splits, so for "a:b:80" the port half is "b:80", which normalised_port rejects
  // as not all digits.
  auto colon = hostport.find(':');
  if (colon == std::string_view::npos) return std::pair{hostport, std::string_view()};
  return std::pair{hostport.substr(0, colon), hostport.substr(colon + 1)};
}

bool is_plain_host(std::string_view host) {
  // Brackets and colons are let through for IPv6 literals; their layout is not checked here.
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return is_host_char(c) || c == '[' || c == ']' || c == ':'; });
}

[[noreturn]] void refuse(std::string_view pattern, std::string_view reason) {
  throw PatternError("URL pattern `" + std::string(pattern) + "` is not supported: " + std::string(reason));
}

// Characters that carry URL pattern syntax we do not implement.
constexpr std::string_view kUnsupportedSyntax = "(){}?+\\#@";

void check_supported_syntax(std::string_view pattern) {
  // Runs before any splitting so that the refusal quotes the whole pattern. '*' and ':' pass here
  // and are judged by their position later.
  for (char c : pattern) {
    if (!is_url_char(c)) refuse(pattern, "only printable ASCII without blanks is allowed");
    if (kUnsupportedSyntax.find(c) != std::string_view::npos)
      refuse(pattern, std::string("the character '") + c + "' (groups, modifiers, escapes, user info, search or hash)");
  }
}

std::string compile_pathname(std::string_view pattern, std::string_view pathname) {
  for (std::size_t i = 0; i < pathname.size(); ++i) {
    char c = pathname[i];
    if (c == ':') refuse(pattern, "named groups (':') in the pathname");
    // Both hex digits must exist: "%4" at the end fails because i + 2 reaches the size.
    if (c == '%' && (i + 2 >= pathname.size() || !is_hex(pathname[i + 1]) || !is_hex(pathname[i + 2])))
      refuse(pattern, "'%' must start a percent-encoded byte");
  }
  // An empty or root pathname becomes a lone wildcard, which matches any path.
  if (pathname.empty() || pathname == "/") return "*";
  return std::string(pathname);
}

}  // namespace

Glob::Glob(std::string_view pattern) : source_(pattern) {}

bool Glob::matches(std::string_view label) const {
  std::string_view p = source_;
  std::size_t pi = 0, li = 0;
  // Matching keeps one backtrack point. star is the last '*' seen and resume is the label position
  // it last absorbed up to; on a mismatch the star takes one more character. For "/a*c" on "/abc",
  // the star first takes nothing, 'b' fails against 'c', the star takes 'b', then 'c' matches and
  // the pattern ends, giving true.
  std::size_t star = std::string_view::npos, resume = 0;
  while (li < label.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = li;
    } else if (pi < p.size() && p[pi] == label[li]) {
      ++pi;
      ++li;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      li = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::optional<UrlParts> parse_url(std::string_view url) {
  // Any blank, control or non-ASCII byte rejects the URL outright.
  if (!std::all_of(url.begin(), url.end(), is_url_char)) return std::nullopt;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || !is_scheme(url.substr(0, colon))) return std::nullopt;
  UrlParts parts;
  parts.scheme = lowered(url.substr(0, colon));

  std::string rest(url.substr(colon + 1));
  // The fragment is cut before the query, so a '?' inside the fragment never starts a query.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (is_special_scheme(parts.scheme)) std::replace(rest.begin(), rest.end(), '\\', '/');
  // Only the hierarchical form with "//" is accepted; "mailto:x" gives nullopt.
  if (rest.rfind("//", 0) != 0) return std::nullopt;

  std::string_view after_slashes = std::string_view(rest).substr(2);
  auto slash = after_slashes.find('/');
  std::string_view authority = after_slashes.substr(0, slash);
  // With no slash after the authority, the path is "/".
  parts.path = slash == std::string_view::npos ? "/" : std::string(after_slashes.substr(slash));

  // rfind takes the last '@', so userinfo that itself contains '@' is dropped whole and never
  // compared.
  auto at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  auto split = split_host_port(hostport);
  if (!split || split->first.empty() || !is_plain_host(split->first)) return std::nullopt;
  auto port = normalised_port(parts.scheme, split->second);
  if (!port) return std::nullopt;
  parts.host = lowered(split->first);
  parts.port = *port;
  return parts;
}

// Glob has no default constructor, so pathname_ starts as "*" and is replaced at the end.
UrlPattern::UrlPattern(std::string_view constructor_string) : source_(constructor_string), pathname_("*") {
  std::string_view s = constructor_string;
  check_supported_syntax(s);
  auto sep = s.find(kSchemeSeparator);
  if (sep == std::string_view::npos) refuse(s, "it must start with a literal protocol followed by \"://\"");
  std::string_view protocol = s.substr(0, sep);
  // Stricter than is_scheme: '+', '-' and '.' are refused in a pattern's protocol.
  if (protocol.empty() || !is_alpha(protocol[0]) ||
      !std::all_of(protocol.begin(), protocol.end(), [](char c) { return is_alpha(c) || is_digit(c); }))
    refuse(s, "the protocol must be literal letters and digits");
  protocol_ = lowered(protocol);

  std::string_view rest = s.substr(sep + kSchemeSeparator.size());
  auto slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  std::string_view pathname = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  if (hostport.find('*') != std::string_view::npos) refuse(s, "wildcards are supported in the pathname only");
  auto colon = hostport.find(':');
  std::string_view hostname = hostport.substr(0, colon);
  // Brackets are not host characters here, so a pattern cannot name an IPv6 literal host.
  if (hostname.empty() || !std::all_of(hostname.begin(), hostname.end(), is_host_char))
    refuse(s, "the hostname must be a literal host name");
  hostname_ = lowered(hostname);
  if (colon != std::string_view::npos) {
    auto port = normalised_port(protocol_, hostport.substr(colon + 1));
    if (!port) refuse(s, "the port must be a literal number from 0 to 65535");
    port_ = *port;
  }
  pathname_ = Glob(compile_pathname(s, pathname));
}

bool UrlPattern::matches(std::string_view url) const {
  auto parts = parse_url(url);
  return parts && matches(*parts);
}

bool UrlPattern::matches(const UrlParts& url) const {
  // Both sides were normalised alike, so scheme, host and port compare as exact strings; only the
  // path is a glob.
  return url.scheme == protocol_ && url.host == hostname_ && url.port == port_ && pathname_.matches(url.path);
}

}  // namespace fw
