#include "core/navigation.hpp"

#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <vector>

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

// What ends a mail domain in another scheme's "user@host": the next part, a path, a port, a quote.
constexpr const char* kMailDomainEnd = ",;?&#/:>\"' \t\r\n";

// The text with each "%XX" turned into its byte.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The text percent-decoded once, as the mail program reads a mailto: address, and once more (an
// address list may come encoded twice): either reading.
std::vector<std::string> decoded_readings(std::string_view text) {
  std::vector<std::string> readings = {percent_decoded(text)};
  if (std::string twice = percent_decoded(readings.front()); twice != readings.front())
    readings.push_back(std::move(twice));
  return readings;
}

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The address lists of a mailto: address, percent-decoded: the recipients in its path and in its
// "to", "cc" and "bcc" fields (any letter case, any number of each).
std::vector<std::string> mailto_address_lists(std::string_view url) {
  // A fragment stays with the part it ends: no reading of it by a mail program is known.
  const std::string_view rest = url.substr(url.find(':') + 1);
  const std::size_t question = rest.find('?');
  std::vector<std::string> lists = decoded_readings(rest.substr(0, question));
  std::string_view fields = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  while (!fields.empty()) {
    const std::size_t amp = fields.find('&');
    const std::string_view field = fields.substr(0, amp);
    fields = amp == std::string_view::npos ? std::string_view() : fields.substr(amp + 1);
    const std::size_t eq = field.find('=');
    std::string name = percent_decoded(field.substr(0, eq));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (eq == std::string_view::npos || (name != "to" && name != "cc" && name != "bcc")) continue;
    for (std::string& list : decoded_readings(field.substr(eq + 1))) lists.push_back(std::move(list));
  }
  return lists;
}

// An address list as a mail program reads it (RFC 5322): comments dropped, quoted strings and
// domain literals kept whole, a display name's address in its angle brackets, a group's name and
// an old route dropped. Each address's domain is what follows its last "@" outside quotes and
// literals, blanks and controls left out; an address without one names no domain. A list that
// can't be read (a comment, quote, literal or angle bracket left open) is unreadable.
struct MailDomains {
  std::vector<std::string> domains;
  bool unreadable = false;
};

MailDomains mail_domains(std::string_view list) {
  MailDomains out;
  std::string address;
  int comment = 0;
  bool quoted = false, literal = false, angle = false, closed = false;
  const auto finish = [&] {
    std::size_t at = std::string::npos;
    bool in_quote = false, in_literal = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
      const char c = address[i];
      if (in_quote && c == '\\') {
        ++i;
      } else if (c == '"' && !in_literal) {
        in_quote = !in_quote;
      } else if (!in_quote && c == '[') {
        in_literal = true;
      } else if (!in_quote && c == ']') {
        in_literal = false;
      } else if (!in_quote && !in_literal && c == '@') {
        at = i;
      }
    }
    if (at != std::string::npos) {
      std::string domain;
      for (const char c : address.substr(at + 1))
        if (c != ' ' && !is_control(c)) domain.push_back(c);
      if (!domain.empty()) out.domains.push_back(std::move(domain));
    }
    address.clear();
    angle = closed = false;
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (comment > 0) {
      if (c == '\\')
        ++i;
      else if (c == '(')
        ++comment;
      else if (c == ')')
        --comment;
      continue;
    }
    if (quoted || literal) {
      address.push_back(c);
      if (c == '\\' && i + 1 < list.size())
        address.push_back(list[++i]);
      else if (c == (quoted ? '"' : ']'))
        quoted = literal = false;
      continue;
    }
    if (c == '(') {
      comment = 1;
    } else if ((c == ',' && !angle) || c == ';') {
      finish();
    } else if (closed) {
      // what follows an angle-bracketed address up to the next one is not part of it
    } else if (c == '"') {
      quoted = true;
      address.push_back(c);
    } else if (c == '[') {
      literal = true;
      address.push_back(c);
    } else if (c == '<') {
      address.clear();
      angle = true;
    } else if (c == '>' && angle) {
      angle = false;
      closed = true;
    } else if (c == ':' && !angle && address.find('@') != std::string::npos) {
      finish();  // what follows a domain's colon (a port, say) is no part of it
    } else if (c == ':' || (c == ',' && angle)) {
      address.clear();  // a group's name, or a route before the address
    } else {
      address.push_back(c);
    }
  }
  out.unreadable = comment > 0 || quoted || literal || angle;
  finish();
  return out;
}

// Whether a mail domain names the portal as a mail program sends to it: a domain literal that
// spells one of the tunnel's addresses ("[IPv6:...]" too), or a domain that, mapped as IDNA maps
// it (UTS 46, transitional or not), is the portal's (is_portal_bound_host). A domain that neither
// mapping can read is taken for the portal's.
bool mail_domain_names_portal(const std::string& domain, std::string_view portal_domain) {
  if (domain.front() == '[') {
    std::string inner;
    for (std::size_t i = 1; i < domain.size() && domain[i] != ']'; ++i)
      if (domain[i] != '\\') inner.push_back(domain[i]);
    if (inner.size() >= 5 && (inner[0] == 'I' || inner[0] == 'i') && (inner[1] == 'P' || inner[1] == 'p') &&
        (inner[2] == 'V' || inner[2] == 'v') && inner[3] == '6' && inner[4] == ':')
      inner.erase(0, 5);
    return is_tunnel_address(std::string_view(inner)) || is_portal_bound_host(inner, portal_domain);
  }
  if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return is_portal_bound_host(domain, portal_domain);
  bool mapped = false;
  for (const int mode : {IDN2_NONTRANSITIONAL, IDN2_TRANSITIONAL}) {
    char* ascii = nullptr;
    if (idn2_to_ascii_8z(domain.c_str(), &ascii, IDN2_NFC_INPUT | mode) != IDN2_OK) continue;
    const std::string text(ascii);
    idn2_free(ascii);
    mapped = true;
    if (is_portal_bound_host(text, portal_domain)) return true;
  }
  return !mapped;
}

// Whether a mailto: address sends mail to the portal. Control characters are read both ways a
// mail program may read them: left out, and as the end of an address.
bool mailto_names_portal(std::string_view url, std::string_view portal_domain) {
  for (const std::string& list : mailto_address_lists(url)) {
    std::string without, split;
    for (const char c : list) {
      if (!is_control(c)) without.push_back(c);
      split.push_back(is_control(c) ? ',' : c);
    }
    for (const std::string& reading : {without, split}) {
      const MailDomains found = mail_domains(reading);
      if (found.unreadable) return true;
      for (const std::string& domain : found.domains)
        if (mail_domain_names_portal(domain, portal_domain)) return true;
    }
  }
  return false;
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
  if (url_scheme(url) == "mailto") return mailto_names_portal(url, domain);
  // Another scheme's "user@host": every "@" of the decoded address starts a mail domain.
  for (const std::string& text : decoded_readings(url)) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
      const std::size_t end = text.find_first_of(kMailDomainEnd, at + 1);
      const std::string host = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      if (!host.empty() && mail_domain_names_portal(host, domain)) return true;
    }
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
