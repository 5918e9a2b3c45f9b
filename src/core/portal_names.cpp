#include "core/portal_names.hpp"

#include <arpa/inet.h>
#include <resolv.h>

#include <cctype>
#include <vector>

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

// The search domains the system's resolver completes names with, as it reads them now.
std::vector<std::string> search_domains() {
  std::vector<std::string> domains;
  struct __res_state state {};
  if (res_ninit(&state) != 0) return domains;
  for (const char* domain : state.dnsrch) {
    if (!domain) break;
    domains.emplace_back(domain);
  }
  res_nclose(&state);
  return domains;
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

std::optional<std::string> engine_lookup_name(std::string_view name, std::string_view portal_domain) {
  if (own_lookup) return std::string(name);
  if (is_portal_host(dns_name_text(name), portal_domain)) return std::nullopt;
  // A name without its final dot may be completed with a search domain ("a1" or, when "a1.org"
  // is not found, "a1.org.<domain>"). Where that would be the portal's, the name is made
  // absolute; an address literal is none.
  in6_addr address{};
  const std::string text(name);
  if (text.empty() || text.back() == '.' || inet_pton(AF_INET, text.c_str(), &address) == 1 ||
      inet_pton(AF_INET6, text.c_str(), &address) == 1)
    return text;
  for (const std::string& domain : search_domains())
    if (is_portal_host(dns_name_text(domain), portal_domain)) return text + ".";
  return text;
}

OwnNameLookup::OwnNameLookup() : outer_(own_lookup) { own_lookup = true; }
OwnNameLookup::~OwnNameLookup() { own_lookup = outer_; }

}  // namespace kova
