#pragma once
// Which addresses the program's web views may show. Web view "main" shows the portal and the
// setup page (it returns there); web tabs show the portal only, never a page of the program's
// own, which would speak with the local pages' rights; local-page web views (the strip, terminal tabs) show
// the local pages. Web addresses that are refused go to the user's default program instead;
// every other address is refused silently.
//
// An address that belongs to the portal (names_portal: on a portal name, in any scheme, letter case
// or port; on a short name the system's resolver could complete into one; on an address the tunnel
// routes; a mailbox there) never goes to another program: that program would look the portal's
// name up and reach it outside the tunnel. A portal view shows it itself when it is http or https
// on the portal's full name (through the tunnel, as the proxy script sends every portal name
// there; only https on the portal is the portal's origin, which may call commands); a local
// page's link there (a terminal's, say) is refused with kPortalAddressRefused.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "core/portal_names.hpp"

namespace kova {

// Hands an address to the user's default program (browser or mail program).
using Opener = std::function<void(const std::string& url)>;

// https, with a portal host.
bool is_portal_url(std::string_view url, std::string_view domain = build::kPortalDomain);
// http or https, with a portal host: shown in a portal view, through the tunnel.
bool is_portal_web_url(std::string_view url, std::string_view domain = build::kPortalDomain);
// Any scheme, whose host or a mailbox's domain (mailto:'s recipients, "user@host") belongs to the
// portal (is_portal_bound_host: a portal name, a short name the resolver could complete into one,
// an address the tunnel routes, in any spelling): never handed to another program. A mailto:
// address is read as a mail program reads it: the recipients of its address and of its "to",
// "cc" and "bcc" fields, percent-decoded, as RFC 5322 addresses (comments, quoted local parts,
// display names, groups, domain literals), control characters left out, a Unicode domain mapped
// as IDNA (UTS 46) maps it; one that kova can't read counts as the portal's.
bool names_portal(std::string_view url, std::string_view domain = build::kPortalDomain);
// Exactly "about:blank", or the local page "/setup.html" (any query or fragment).
bool is_setup_page_url(std::string_view url);
// Exactly "about:blank", or any address on the local-page origin.
bool is_app_origin_url(std::string_view url);

// Each answers whether the navigation may proceed or the new window may open. Only main-frame
// navigations are judged.
bool on_portal_navigation(std::string_view url, const Opener& open);
// A web tab's: the portal and "about:blank"; the program's own pages are refused like any
// address that is not the portal.
bool on_web_tab_navigation(std::string_view url, const Opener& open);
bool on_portal_new_window(std::string_view url, const Opener& open);
bool on_local_navigation(std::string_view url, const Opener& open);
bool on_local_new_window(std::string_view url, const Opener& open);

// What the user is told when a local page's link to a portal name is refused; the address follows.
inline constexpr std::string_view kPortalAddressRefused =
    "kova opens the portal's addresses only in its own portal views, never in another program, which "
    "would reach the portal outside the tunnel: ";

// http, https and mailto: the schemes a refused address is handed over in (unless on a portal name).
bool opens_in_another_program(std::string_view url);

// The scheme of an absolute URL, lower-cased; empty when the text has none.
std::string url_scheme(std::string_view url);

// Hands addresses to the desktop's opener, limiting those a page sends without a user gesture:
// kBurst of them at once, then one more each kRefill; the rest are dropped. With a gesture they
// always go. A page can so not make kova start programs without end. Any thread.
class OpenerGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kBurst = 3;
  static constexpr std::chrono::seconds kRefill{10};

  explicit OpenerGate(Opener open) : open_(std::move(open)) {}
  // True when the address went to the opener.
  bool open(const std::string& url, bool user_gesture, Clock::time_point now = Clock::now());

 private:
  Opener open_;
  std::mutex mutex_;
  double allowance_ = kBurst;  // guarded by mutex_
  std::optional<Clock::time_point> last_;
};

}  // namespace kova
