#include "core/portal_names.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

// The standard text of an address literal (brackets dropped); empty for anything else.
std::string address_text(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return inet_ntop(AF_INET6, &v6, out, sizeof out);
  if (text.find(':') == std::string::npos && inet_aton(text.c_str(), &v4) != 0)
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  return {};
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

namespace {
std::mutex tunnel_addresses_mutex;
std::vector<std::string> noted_tunnel_addresses;  // guarded by tunnel_addresses_mutex
}  // namespace

void note_tunnel_addresses(const std::vector<std::string>& addresses) {
  std::lock_guard lock(tunnel_addresses_mutex);
  for (const std::string& address : addresses) {
    std::string text = address_text(std::string_view(address).substr(0, address.find('/')));
    if (!text.empty() &&
        std::find(noted_tunnel_addresses.begin(), noted_tunnel_addresses.end(), text) == noted_tunnel_addresses.end())
      noted_tunnel_addresses.push_back(std::move(text));
  }
}

std::vector<std::string> tunnel_addresses() {
  std::lock_guard lock(tunnel_addresses_mutex);
  return noted_tunnel_addresses;
}

bool is_tunnel_address(std::string_view host) {
  const std::string text = address_text(host);
  if (text.empty()) return false;
  std::lock_guard lock(tunnel_addresses_mutex);
  return std::find(noted_tunnel_addresses.begin(), noted_tunnel_addresses.end(), text) != noted_tunnel_addresses.end();
}

bool is_tunnel_address(const sockaddr* address, socklen_t size) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET && size >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6 && size >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
  } else {
    return false;
  }
  return is_tunnel_address(std::string_view(text));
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
