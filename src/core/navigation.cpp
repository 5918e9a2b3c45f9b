#include "core/navigation.hpp"

#include <algorithm>
#include <cctype>

#include "framework/origin.hpp"
#include "framework/url_pattern.hpp"

namespace kova {

namespace {

// An address on a portal name never goes to another program, whatever its scheme: that program
// would look the name up and reach the portal outside the tunnel.
bool hand_over(std::string_view url, const Opener& open) {
  if (opens_in_another_program(url) && !names_portal(url) && open) open(std::string(url));
  return false;
}

// What ends a mail domain in an address: the next recipient or header, a path, a port, a quote.
constexpr const char* kMailDomainEnd = ",;?&#/:>\"' \t\r\n";

// The address with each "%XX" turned into its byte (twice: a header's value may be encoded again).
std::string percent_decoded(std::string_view url) {
  std::string text(url);
  for (int round = 0; round < 2; ++round) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    text = std::move(out);
  }
  return text;
}

bool on_local_origin(const fw::UrlParts& u) {
  return u.scheme == fw::kLocalScheme && u.host == fw::kLocalHost && u.port.empty();
}

}  // namespace

bool opens_in_another_program(std::string_view url) {
  const std::string scheme = url_scheme(url);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return scheme;
}

bool is_portal_url(std::string_view url, std::string_view domain) {
  const auto u = fw::parse_url(url);
  return u && u->scheme == "https" && is_portal_host(u->host, domain);
}

bool names_portal(std::string_view url, std::string_view domain) {
  if (const auto u = fw::parse_url(url); u && is_portal_bound_host(u->host, domain)) return true;
  // A mailbox's domain (mailto:'s recipients, in the address or in its headers, "?to=" among them;
  // another scheme's "user@host"): every "@" of the decoded address starts one.
  const std::string text = percent_decoded(url);
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    const std::size_t end = text.find_first_of(kMailDomainEnd, at + 1);
    std::string host = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && is_portal_bound_host(host, domain)) return true;
  }
  return false;
}

bool is_portal_web_url(std::string_view url, std::string_view domain) {
  const auto u = fw::parse_url(url);
  return u && (u->scheme == "https" || u->scheme == "http") && is_portal_host(u->host, domain);
}

bool is_setup_page_url(std::string_view url) {
  if (url == "about:blank") return true;
  const auto u = fw::parse_url(url);
  return u && on_local_origin(*u) && u->path == "/setup.html";
}

bool is_app_origin_url(std::string_view url) {
  if (url == "about:blank") return true;
  const auto u = fw::parse_url(url);
  return u && on_local_origin(*u);
}

bool on_portal_navigation(std::string_view url, const Opener& open) {
  if (is_portal_web_url(url) || is_setup_page_url(url)) return true;
  return hand_over(url, open);
}

bool on_web_tab_navigation(std::string_view url, const Opener& open) {
  if (is_portal_web_url(url) || url == "about:blank") return true;
  return hand_over(url, open);
}

bool on_portal_new_window(std::string_view url, const Opener& open) {
  // window.open() without an address reaches us as the engine's "about:blank#blocked": a blank
  // window as well.
  if (is_portal_web_url(url) || url == "about:blank" || url == "about:blank#blocked") return true;
  return hand_over(url, open);
}

bool on_local_navigation(std::string_view url, const Opener& open) {
  if (is_app_origin_url(url)) return true;
  return hand_over(url, open);
}

bool on_local_new_window(std::string_view url, const Opener& open) { return hand_over(url, open); }

bool OpenerGate::open(const std::string& url, bool user_gesture, Clock::time_point now) {
  if (!user_gesture) {
    std::lock_guard lock(mutex_);
    if (last_) {
      const std::chrono::duration<double> passed = now - *last_;
      allowance_ = std::min(kBurst, allowance_ + passed.count() / static_cast<double>(kRefill.count()));
    }
    last_ = now;
    if (allowance_ < 1) return false;
    allowance_ -= 1;
  }
  if (open_) open_(url);
  return true;
}

}  // namespace kova
