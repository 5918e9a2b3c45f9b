#include "core/portal_names.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kova {

namespace {

thread_local bool own_lookup = false;

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Whether text ends with suffix, ASCII letters compared without case.
bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  if (suffix.size() > text.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lower(text[i]) != lower(suffix[i])) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The blank-separated words of a text.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (is_blank(text[at]) || text[at] == '\n' || text[at] == '\r')) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_blank(text[at]) && text[at] != '\n' && text[at] != '\r') ++at;
    if (at > start) found.emplace_back(text.substr(start, at - start));
  }
  return found;
}

// The search domains as the resolver uses them: a leading dot dropped, the root left out.
std::vector<std::string> usable(std::vector<std::string> domains) {
  std::vector<std::string> out;
  for (std::string& domain : domains) {
    if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    if (!domain.empty()) out.push_back(std::move(domain));
  }
  return out;
}

bool is_address_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_aton(host.c_str(), &v4) != 0 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// One part of an IPv4 address as the engine's URL parser and the C library's inet_aton read it:
// "0x" and hex digits, "0" and octal digits, or decimal digits.
std::optional<std::uint64_t> ipv4_part(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xffffffffu) return std::nullopt;
  }
  return value;
}

// An IPv4 address of one to four parts, the last filling the bytes left; a trailing dot allowed.
std::optional<std::uint32_t> ipv4_value(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::vector<std::uint64_t> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    const auto part = ipv4_part(text.substr(0, dot));
    if (!part || parts.size() == 4) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
    value = value << 8 | parts[i];
  }
  const unsigned left_bits = 8 * static_cast<unsigned>(5 - parts.size());
  if (parts.back() >> left_bits != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value << left_bits | parts.back());
}

AddressValue mapped(std::uint32_t v4) {
  AddressValue a{};
  a[10] = a[11] = 0xff;
  for (int i = 0; i < 4; ++i) a[static_cast<std::size_t>(12 + i)] = static_cast<unsigned char>(v4 >> (24 - 8 * i));
  return a;
}

// An IPv6 address whose last 32 bits may be written as any IPv4 address.
std::optional<AddressValue> ipv6_value(std::string text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  if (text.find('.', colon) != std::string::npos) {
    const auto v4 = ipv4_value(std::string_view(text).substr(colon + 1));
    if (!v4) return std::nullopt;
    char tail[16];
    std::snprintf(tail, sizeof tail, "%x:%x", *v4 >> 16, *v4 & 0xffff);
    text = text.substr(0, colon + 1) + tail;
  }
  AddressValue a{};
  if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

constexpr const char* kResolvConf = "/etc/resolv.conf";

// What the search domains were last read from.
struct SearchSource {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  std::optional<std::string> localdomain;

  bool operator==(const SearchSource& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec && localdomain == o.localdomain;
  }
};

SearchSource search_source_now() {
  SearchSource source;
  struct stat st {};
  if (::stat(kResolvConf, &st) == 0) {
    source.exists = true;
    source.device = st.st_dev;
    source.inode = st.st_ino;
    source.size = st.st_size;
    source.modified = st.st_mtim;
    source.changed = st.st_ctim;
  }
  if (const char* env = std::getenv("LOCALDOMAIN")) source.localdomain = env;
  return source;
}

std::string host_name() {
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

std::string read_resolv_conf() {
  std::ifstream in(kResolvConf, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::array<std::string, 2> portal_names(std::string_view domain) {
  return {std::string(domain), std::string(domain) + "."};
}

bool is_portal_host(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  // The host is one of the names, or ends with "." and one of them.
  for (const std::string& name : portal_names(domain))
    if (ends_with_nocase(host, name) && (host.size() == name.size() || host[host.size() - name.size() - 1] == '.'))
      return true;
  return false;
}

std::string dns_name_text(std::string_view name) {
  std::string text;
  for (std::size_t at = 0; at < name.size(); ++at) {
    char c = name[at];
    if (c == '\\' && at + 1 < name.size()) {
      // "\DDD" is the byte with that decimal value, "\X" the character X.
      if (at + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[at + 1])) &&
          std::isdigit(static_cast<unsigned char>(name[at + 2])) &&
          std::isdigit(static_cast<unsigned char>(name[at + 3]))) {
        c = static_cast<char>((name[at + 1] - '0') * 100 + (name[at + 2] - '0') * 10 + (name[at + 3] - '0'));
        at += 3;
      } else {
        c = name[++at];
      }
    }
    text.push_back(lower(c));
  }
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::vector<std::string> resolver_search_domains(std::string_view resolv_conf, const char* localdomain,
                                                 std::string_view host_name) {
  std::optional<std::vector<std::string>> listed;
  if (localdomain) listed = words(localdomain);
  std::size_t at = 0;
  while (!localdomain && at < resolv_conf.size()) {
    std::size_t end = resolv_conf.find('\n', at);
    if (end == std::string_view::npos) end = resolv_conf.size();
    const std::string_view line = resolv_conf.substr(at, end - at);
    at = end + 1;
    // A keyword is followed by a blank; its value is the line's words after it.
    for (const std::string_view keyword : {"search", "domain"}) {
      if (line.size() > keyword.size() && line.starts_with(keyword) && is_blank(line[keyword.size()])) {
        std::vector<std::string> items = words(line.substr(keyword.size()));
        if (keyword == "domain" && items.size() > 1) items.resize(1);
        listed = std::move(items);
      }
    }
  }
  if (listed && !usable(*listed).empty()) return usable(*listed);
  const auto dot = host_name.find('.');
  if (dot == std::string_view::npos) return {};
  return usable({std::string(host_name.substr(dot + 1))});
}

std::shared_ptr<const std::vector<std::string>> system_search_domains() {
  static std::mutex mutex;
  static std::optional<SearchSource> read_from;
  static std::shared_ptr<const std::vector<std::string>> domains;
  SearchSource now = search_source_now();
  std::lock_guard lock(mutex);
  if (!read_from || !(*read_from == now)) {
    domains = std::make_shared<const std::vector<std::string>>(
        resolver_search_domains(now.exists ? read_resolv_conf() : std::string(),
                                now.localdomain ? now.localdomain->c_str() : nullptr, host_name()));
    read_from = std::move(now);
  }
  return domains;
}

bool resolves_to_portal(std::string_view name, const std::vector<std::string>& search_domains,
                        std::string_view portal_domain) {
  if (is_portal_host(dns_name_text(name), portal_domain)) return true;
  // The C library takes a name ending in a dot as absolute, and reads an address literal itself.
  const std::string text(name);
  if (text.empty() || text.back() == '.' || is_address_literal(text)) return false;
  for (const std::string& domain : search_domains)
    if (is_portal_host(dns_name_text(text + "." + domain), portal_domain)) return true;
  return false;
}

std::optional<AddressValue> address_value(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string_view::npos) return ipv6_value(std::string(host.substr(0, host.find('%'))));
  if (const auto v4 = ipv4_value(host)) return mapped(*v4);
  // inet_aton also takes what follows a blank as the end ("172.29.0.11 x").
  in_addr v4{};
  if (inet_aton(std::string(host).c_str(), &v4) != 0) return mapped(ntohl(v4.s_addr));
  return std::nullopt;
}

std::optional<AddressValue> carried_ipv4(const AddressValue& a) {
  const auto zero = [&a](std::size_t from, std::size_t to) {
    return std::all_of(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                       [](unsigned char b) { return b == 0; });
  };
  const bool carries = (zero(0, 10) && ((a[10] == 0xff && a[11] == 0xff) || (a[10] == 0 && a[11] == 0))) ||
                       (a[0] == 0 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && zero(4, 12));
  if (!carries) return std::nullopt;
  return mapped(static_cast<std::uint32_t>(a[12]) << 24 | static_cast<std::uint32_t>(a[13]) << 16 |
                static_cast<std::uint32_t>(a[14]) << 8 | a[15]);
}

namespace {
std::mutex tunnel_addresses_mutex;
std::vector<AddressValue> noted_tunnel_addresses;  // guarded by tunnel_addresses_mutex

std::string standard_text(const AddressValue& a) {
  char out[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(a.data())))
    return inet_ntop(AF_INET, a.data() + 12, out, sizeof out);
  return inet_ntop(AF_INET6, a.data(), out, sizeof out);
}
}  // namespace

void note_tunnel_addresses(const std::vector<std::string>& addresses) {
  std::lock_guard lock(tunnel_addresses_mutex);
  for (const std::string& address : addresses) {
    const auto value = address_value(std::string_view(address).substr(0, address.find('/')));
    if (value &&
        std::find(noted_tunnel_addresses.begin(), noted_tunnel_addresses.end(), *value) == noted_tunnel_addresses.end())
      noted_tunnel_addresses.push_back(*value);
  }
}

std::vector<std::string> tunnel_addresses() {
  std::lock_guard lock(tunnel_addresses_mutex);
  std::vector<std::string> texts;
  for (const AddressValue& a : noted_tunnel_addresses) texts.push_back(standard_text(a));
  return texts;
}

bool is_tunnel_address(const AddressValue& address) {
  const auto carried = carried_ipv4(address);
  std::lock_guard lock(tunnel_addresses_mutex);
  return std::any_of(noted_tunnel_addresses.begin(), noted_tunnel_addresses.end(),
                     [&](const AddressValue& a) { return a == address || (carried && a == *carried); });
}

bool is_tunnel_address(std::string_view host) {
  const auto value = address_value(host);
  return value && is_tunnel_address(*value);
}

bool is_tunnel_address(const sockaddr* address, socklen_t size) {
  if (address->sa_family == AF_INET && size >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    return is_tunnel_address(mapped(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr)));
  if (address->sa_family == AF_INET6 && size >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    AddressValue value{};
    std::memcpy(value.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, value.size());
    return is_tunnel_address(value);
  }
  return false;
}

bool is_portal_bound_host(std::string_view host, std::string_view portal_domain) {
  return is_tunnel_address(host) || resolves_to_portal(host, *system_search_domains(), portal_domain);
}

std::optional<std::string> engine_lookup_name(std::string_view name, std::string_view portal_domain) {
  if (own_lookup) return std::string(name);
  if (resolves_to_portal(name, *system_search_domains(), portal_domain)) return std::nullopt;
  return std::string(name);
}

OwnNameLookup::OwnNameLookup() : outer_(own_lookup) { own_lookup = true; }
OwnNameLookup::~OwnNameLookup() { own_lookup = outer_; }

}  // namespace kova
