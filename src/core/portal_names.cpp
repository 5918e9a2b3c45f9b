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

// C's isspace in the "C" locale: what the hosts and aliases files are split at.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A text as C reads it: up to its first NUL.
std::string_view c_string(std::string_view text) { return text.substr(0, text.find('\0')); }

// The file's lines as the C library's line reads give them: each up to and including its line feed.
std::vector<std::string_view> file_lines(std::string_view file) {
  std::vector<std::string_view> lines;
  while (!file.empty()) {
    const std::size_t end = file.find('\n');
    const std::size_t size = end == std::string_view::npos ? file.size() : end + 1;
    lines.push_back(file.substr(0, size));
    file.remove_prefix(size);
  }
  return lines;
}

// Whether a name in the resolver's text form can be put in a question: labels of 1 to 63 bytes
// ("\\DDD" and "\\X" one byte each), only the root's empty one after a final dot, 255 bytes in all.
bool is_query_name(std::string_view name) {
  std::size_t label = 0, total = 1;
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (name[at] == '.') {
      if (label == 0) return false;
      total += label + 1;
      label = 0;
      continue;
    }
    if (name[at] == '\\' && at + 1 < name.size()) {
      const bool decimal = at + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[at + 1])) &&
                           std::isdigit(static_cast<unsigned char>(name[at + 2])) &&
                           std::isdigit(static_cast<unsigned char>(name[at + 3]));
      at += decimal ? 3 : 1;
    }
    if (++label > 63) return false;
  }
  if (label > 0) total += label + 1;
  return total <= 255;
}

// ASCII letters compared without case, as strcasecmp in the "C" locale.
bool same_nocase(std::string_view a, std::string_view b) { return a.size() == b.size() && ends_with_nocase(a, b); }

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
constexpr const char* kHosts = "/etc/hosts";

// What a file was last read as: none, or this file with this size and these times.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};

  bool operator==(const FileStamp& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

FileStamp stamp_of(const char* path) {
  FileStamp stamp;
  struct stat st {};
  if (::stat(path, &st) == 0) {
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
  }
  return stamp;
}

// What the resolver's files were last read from.
struct ResolverSource {
  FileStamp resolv_conf, hosts, aliases;
  std::optional<std::string> localdomain, aliases_path;

  bool operator==(const ResolverSource& o) const {
    return resolv_conf == o.resolv_conf && hosts == o.hosts && aliases == o.aliases && localdomain == o.localdomain &&
           aliases_path == o.aliases_path;
  }
};

ResolverSource resolver_source_now() {
  ResolverSource source;
  source.resolv_conf = stamp_of(kResolvConf);
  source.hosts = stamp_of(kHosts);
  if (const char* env = std::getenv("LOCALDOMAIN")) source.localdomain = env;
  if (const char* env = std::getenv("HOSTALIASES")) {
    source.aliases_path = env;
    source.aliases = stamp_of(env);
  }
  return source;
}

std::string host_name() {
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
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
  // The list as the C library keeps it: every entry counts, an empty one too, until the end.
  std::vector<std::string> listed;
  // A value split at blanks and tabs: its first entry starts where the value does (and may be
  // empty), each further one at a character after a blank.
  const auto split = [&listed](std::string_view value) {
    listed.clear();
    std::size_t at = 0;
    do {
      const std::size_t end = std::min(value.find_first_of(" \t", at), value.size());
      if (end > at || listed.empty()) listed.emplace_back(value.substr(at, end - at));
      at = end + 1;
    } while (at < value.size());
  };
  if (localdomain) {
    const std::string_view value(localdomain);
    split(value.substr(0, value.find('\n')));
  } else {
    for (std::string_view line : file_lines(resolv_conf)) {
      line = c_string(line);
      if (line.ends_with('\n')) line.remove_suffix(1);
      for (const std::string_view keyword : {"search", "domain"}) {
        if (line.size() <= keyword.size() || !line.starts_with(keyword) || !is_blank(line[keyword.size()])) continue;
        std::string_view value = line.substr(keyword.size());
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        if (value.empty()) continue;  // no value: the line is passed over
        if (keyword == "domain") value = value.substr(0, value.find_first_of(" \t"));
        split(value);
      }
    }
  }
  if (listed.empty()) {
    const auto dot = host_name.find('.');
    if (dot != std::string_view::npos) listed.emplace_back(host_name.substr(dot + 1));
  }
  // The resolver drops one leading dot of a domain; the root completes a name into itself.
  std::vector<std::string> usable;
  for (std::string& domain : listed) {
    if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    if (!domain.empty()) usable.push_back(std::move(domain));
  }
  return usable;
}

std::vector<HostAlias> host_aliases(std::string_view file) {
  // The C library reads the file with fgets into a buffer of BUFSIZ bytes.
  constexpr std::size_t kBuffer = 8192;
  std::vector<HostAlias> found;
  while (!file.empty()) {
    const std::size_t end = file.find('\n');
    const std::size_t size = std::min(end == std::string_view::npos ? file.size() : end + 1, kBuffer - 1);
    const std::string_view line = c_string(file.substr(0, size));
    file.remove_prefix(size);
    std::size_t at = 0;
    while (at < line.size() && !is_space(line[at])) ++at;
    HostAlias entry{std::string(line.substr(0, at)), std::nullopt, at == line.size()};
    if (!entry.ends_reading) {
      std::size_t start = at + 1;
      while (start < line.size() && is_space(line[start])) ++start;
      std::size_t stop = start;
      while (stop < line.size() && !is_space(line[stop])) ++stop;
      if (stop > start) entry.alias = std::string(line.substr(start, stop - start));
    }
    const bool ends = entry.ends_reading;
    found.push_back(std::move(entry));
    if (ends) break;
  }
  return found;
}

std::vector<std::vector<std::string>> hosts_file_names(std::string_view file) {
  std::vector<std::vector<std::string>> found;
  for (std::string_view line : file_lines(file)) {
    line = c_string(line);
    line = line.substr(0, line.find('#'));
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && is_space(line[at])) ++at;
      const std::size_t start = at;
      while (at < line.size() && !is_space(line[at])) ++at;
      if (at > start) fields.emplace_back(line.substr(start, at - start));
    }
    if (fields.size() < 2 || !is_address_literal(fields.front())) continue;
    fields.erase(fields.begin());
    found.push_back(std::move(fields));
  }
  return found;
}

std::shared_ptr<const ResolverFiles> system_resolver_files() {
  static std::mutex mutex;
  static std::optional<ResolverSource> read_from;
  static std::shared_ptr<const ResolverFiles> files;
  ResolverSource now = resolver_source_now();
  std::lock_guard lock(mutex);
  if (!read_from || !(*read_from == now)) {
    auto read = std::make_shared<ResolverFiles>();
    read->search = resolver_search_domains(read_file(kResolvConf).value_or(""),
                                           now.localdomain ? now.localdomain->c_str() : nullptr, host_name());
    if (now.aliases_path)
      if (const auto text = read_file(now.aliases_path->c_str())) read->aliases = host_aliases(*text);
    read->hosts = hosts_file_names(read_file(kHosts).value_or(""));
    files = std::move(read);
    read_from = std::move(now);
  }
  return files;
}

bool resolves_to_portal(std::string_view name, const std::vector<std::string>& search_domains,
                        std::string_view portal_domain) {
  if (is_portal_host(dns_name_text(name), portal_domain)) return true;
  // The C library takes a name ending in a dot as absolute, and reads an address literal itself.
  const std::string text(name);
  if (text.empty() || text.back() == '.' || is_address_literal(text)) return false;
  // The completions are asked in the list's order; one that is no name a question can carry ends
  // the search there.
  for (const std::string& domain : search_domains) {
    const std::string completed = text + "." + domain;
    if (!is_query_name(completed)) return false;
    if (is_portal_host(dns_name_text(completed), portal_domain)) return true;
  }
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

// The alias the host aliases file gives a name, as the C library finds it: the first line whose
// first field is the name (letter case and trailing dots aside); reading ends at a line that has
// no blank after its first field, or at the name's line when that has no second field.
std::optional<std::string> alias_of(std::string_view name, const std::vector<HostAlias>& aliases) {
  for (const HostAlias& line : aliases) {
    if (line.ends_reading) return std::nullopt;
    std::string_view key = line.name;
    while (!key.empty() && key.back() == '.') key.remove_suffix(1);
    if (same_nocase(key, name)) return line.alias;
  }
  return std::nullopt;
}

}  // namespace

bool resolves_to_portal(std::string_view name, const ResolverFiles& files, std::string_view portal_domain) {
  // The hosts file: a line that lists the name as it is and a portal name.
  for (const std::vector<std::string>& line : files.hosts) {
    if (std::none_of(line.begin(), line.end(), [&](const std::string& n) { return same_nocase(n, name); })) continue;
    if (std::any_of(line.begin(), line.end(),
                    [&](const std::string& n) { return is_portal_host(dns_name_text(n), portal_domain); }))
      return true;
  }
  // The name server: a name without a dot is looked up as its alias, when it has one; a dotless
  // alias that has one again is asked for as that, as it is.
  if (name.find('.') == std::string_view::npos) {
    if (const std::optional<std::string> alias = alias_of(name, files.aliases)) {
      if (alias->find('.') == std::string::npos)
        if (const std::optional<std::string> again = alias_of(*alias, files.aliases))
          return is_portal_host(dns_name_text(*again), portal_domain);
      return resolves_to_portal(*alias, files.search, portal_domain);
    }
  }
  return resolves_to_portal(name, files.search, portal_domain);
}

std::vector<std::string> resolver_portal_names(const ResolverFiles& files, std::string_view portal_domain) {
  std::vector<std::string> names;
  const auto add = [&names](std::string_view name) {
    std::string text;
    for (char c : name) text.push_back(lower(c));
    while (!text.empty() && text.back() == '.') text.pop_back();
    if (!text.empty() && std::find(names.begin(), names.end(), text) == names.end()) names.push_back(std::move(text));
  };
  for (const std::vector<std::string>& line : files.hosts)
    if (std::any_of(line.begin(), line.end(),
                    [&](const std::string& n) { return is_portal_host(dns_name_text(n), portal_domain); }))
      for (const std::string& n : line) add(n);
  for (const HostAlias& line : files.aliases) {
    if (line.ends_reading) break;
    std::string_view key = line.name;
    while (!key.empty() && key.back() == '.') key.remove_suffix(1);
    if (!key.empty() && key.find('.') == std::string_view::npos && resolves_to_portal(key, files, portal_domain))
      add(key);
  }
  return names;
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
  return is_tunnel_address(host) || resolves_to_portal(host, *system_resolver_files(), portal_domain);
}

std::optional<std::string> engine_lookup_name(std::string_view name, std::string_view portal_domain) {
  if (own_lookup) return std::string(name);
  if (resolves_to_portal(name, *system_resolver_files(), portal_domain)) return std::nullopt;
  return std::string(name);
}

OwnNameLookup::OwnNameLookup() : outer_(own_lookup) { own_lookup = true; }
OwnNameLookup::~OwnNameLookup() { own_lookup = outer_; }

}  // namespace kova
