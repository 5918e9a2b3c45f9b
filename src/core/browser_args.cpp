/*
 * Builds the argument text handed to the web engine and keeps one copy of it for the run.
 * browser_args encodes the proxy script with base64_text into a data: address, adds resolver rules
 * that send each portal name and its subdomains to ~NOTFOUND, and adds the dark-mode flag for a
 * dark scheme. remember_browser_args and remembered_browser_args share one mutex-guarded cell, so
 * the text stored first is what every later reader gets.
 */
#include "core/browser_args.hpp"

#include <mutex>

#include "core/portal_names.hpp"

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

}  // namespace

std::string base64_text(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  // Each three bytes become four digits of six bits apiece: "Man" is 0x4D616E, which comes out as
  // TWFu.
  for (; at + 3 <= bytes.size(); at += 3) {
    const auto n = (static_cast<unsigned char>(bytes[at]) << 16) | (static_cast<unsigned char>(bytes[at + 1]) << 8) |
                   static_cast<unsigned char>(bytes[at + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kDigits[(n >> shift) & 63]);
  }
  // One byte left over gives two digits and "==", and two give three digits and "=". So four bytes
  // come out as eight characters, as reserved.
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
