#include "framework/local_pages.hpp"

#include <array>
#include <cstdint>

namespace fw {

namespace {

constexpr std::string_view kIndexPage = "index.html";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte XX; a "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The part of the URL after the local origin, up to the first "?" or "#"; empty when the URL is
// on another origin. The origin's scheme and host are compared without regard to ASCII case.
std::string_view request_path(std::string_view url, std::string_view origin) {
  url = url.substr(0, url.find_first_of("?#"));
  if (url.size() < origin.size() || !equals_ignoring_ascii_case(url.substr(0, origin.size()), origin)) return {};
  const std::string_view rest = url.substr(origin.size());
  if (!rest.empty() && rest.front() != '/') return {};  // "kova://localhostx/..." is another origin
  return rest;
}

// Length of the valid UTF-8 sequence at the start of `s`, or the length of its maximal invalid
// prefix as a negative number (at least one byte).
int utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  int length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const std::uint8_t b = byte(i);
    const bool ok = (i == 1) ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -i;
  }
  return length;
}

// The text after the last "." of the name's last piece; nothing when that piece has no ".".
std::optional<std::string_view> extension_of_last_piece(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return last.substr(dot + 1);
}

struct Found {
  std::string key;
  Bytes body;
};

// The four tries, in order: the name, the name as a page, the name as a folder's index page, and
// the index page; the first hit wins.
std::optional<Found> find_page(std::string_view name, const PageLookup& lookup) {
  const std::string base(name);
  const std::array<std::string, 4> candidates = {base, base + ".html", base + "/index.html", std::string(kIndexPage)};
  for (const std::string& candidate : candidates) {
    std::string key = page_key(candidate);
    if (auto body = lookup(key)) return Found{std::move(key), std::move(*body)};
  }
  return std::nullopt;
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

PageResponse not_found(std::string_view name, std::string_view webview_origin) {
  PageResponse response;
  response.status = 500;
  response.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(webview_origin)}};
  response.body = to_bytes("asset not found: " + std::string(name));
  return response;
}

}  // namespace

std::optional<std::string_view> PageResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
    } else {
      out.append(kReplacement);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
  }
  return out;
}

std::string page_name_from_url(std::string_view request_url, std::string_view local_origin) {
  std::string_view path = request_path(request_url, local_origin);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string name = utf8_lossy(percent_decode(path));
  if (name.empty()) return std::string(kIndexPage);
  if (name.front() == '/') name.erase(0, 1);
  return name;
}

std::string page_key(std::string_view name) {
  std::string key;
  while (!name.empty()) {
    const auto cut = name.find_first_of("/\\");
    const std::string_view piece = name.substr(0, cut);
    if (!piece.empty()) {
      key += '/';
      key.append(piece);
    }
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 1);
  }
  return key.empty() ? std::string("/") : key;
}

std::string_view page_content_type(std::string_view name) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html"},    {"htm", "text/html"},         {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},      {"json", "application/json"}, {"map", "application/json"}, {"txt", "text/plain"},
      {"svg", "image/svg+xml"}, {"png", "image/png"},         {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},     {"webp", "image/webp"},       {"ico", "image/x-icon"},     {"woff", "font/woff"},
      {"woff2", "font/woff2"},  {"ttf", "font/ttf"},          {"otf", "font/otf"},         {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},    {"wav", "audio/wav"},         {"xml", "application/xml"},
  };
  const std::optional<std::string_view> extension = extension_of_last_piece(name);
  if (!extension) return "text/html";
  for (const Type& t : kTypes) {
    if (equals_ignoring_ascii_case(t.extension, *extension)) return t.type;
  }
  return "application/octet-stream";
}

PageResponse serve_local_page(std::string_view request_url, std::string_view local_origin,
                              std::string_view webview_origin, const PageLookup& lookup) {
  const std::string name = page_name_from_url(request_url, local_origin);
  std::optional<Found> found = find_page(name, lookup);
  if (!found) return not_found(name, webview_origin);

  PageResponse response;
  response.status = 200;
  response.headers = {{"Access-Control-Allow-Origin", std::string(webview_origin)},
                      {"Content-Type", std::string(page_content_type(name))}};
  if (found->key.ends_with(".html")) {
    const std::string_view text(reinterpret_cast<const char*>(found->body.data()), found->body.size());
    response.body = to_bytes(utf8_lossy(text));
  } else {
    response.body = std::move(found->body);
  }
  return response;
}

}  // namespace fw
