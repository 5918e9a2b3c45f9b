#include "core/browser_args.hpp"

#include <arpa/inet.h>
#include <resolv.h>

#include <cctype>
#include <mutex>
#include <vector>

#include "core/navigation.hpp"

namespace kova {

namespace {

struct BrowserArgsCell {
  std::mutex mutex;
  std::optional<std::string> value;
};

BrowserArgsCell& browser_args_cell() {
  static BrowserArgsCell cell;
  return cell;
}

thread_local bool own_lookup = false;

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

std::string base64_text(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const auto n = (static_cast<unsigned char>(bytes[at]) << 16) | (static_cast<unsigned char>(bytes[at + 1]) << 8) |
                   static_cast<unsigned char>(bytes[at + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kDigits[(n >> shift) & 63]);
  }
  const std::size_t left = bytes.size() - at;
  if (left > 0) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 16;
    if (left == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    out.push_back(kDigits[(n >> 18) & 63]);
    out.push_back(kDigits[(n >> 12) & 63]);
    out.push_back(left == 2 ? kDigits[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string browser_args(std::string_view pac_script, PageScheme scheme, std::string_view portal_domain) {
  std::string rules;
  for (const std::string& name : portal_names(portal_domain))
    for (const std::string& pattern : {name, "*." + name})
      rules += (rules.empty() ? "" : ", ") + ("MAP " + pattern + " ~NOTFOUND");
  std::string args = "--proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64," + base64_text(pac_script) +
                     " --force-webrtc-ip-handling-policy=disable_non_proxied_udp --host-resolver-rules=\"" + rules +
                     "\"";
  if (scheme == PageScheme::Dark) args += " --force-dark-mode";
  return args;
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
    text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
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

void remember_browser_args(const std::string& args) {
  auto& cell = browser_args_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.value) cell.value = args;
}

std::optional<std::string> remembered_browser_args() {
  auto& cell = browser_args_cell();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

}  // namespace kova
