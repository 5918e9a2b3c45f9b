#pragma once
// Keeping the system from going to sleep while the machine is idle, through the desktop's D-Bus
// inhibitors, asked in this order: logind on the system bus (a "sleep" lock in "block" mode, held
// by a file descriptor until it is closed), the freedesktop PowerManagement service, then GNOME's
// session manager (its "suspend" flag), both on the session bus and held by a cookie. Where logind
// grants its lock, GNOME's session manager is asked as well and its cookie, when it gives one, is
// held beside the lock: GNOME's power daemon suspends an idle machine by the session manager's
// inhibitors only. The screen may still blank and lock: only sleep is held off.
#include <chrono>
#include <memory>
#include <string>

namespace kova::platform {

// The longest wait for any one bus call. The calls block: never make them on the GUI thread.
inline constexpr std::chrono::milliseconds kInhibitCallTimeout{2000};

// One inhibitor, held until the object goes: the descriptor is closed or the cookie handed back
// (a hand-back waits at most kInhibitCallTimeout; its failure is ignored, the service then drops
// the cookie when kova's bus connection ends).
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // The service that granted it: "logind", "PowerManagement", "GNOME session", or "logind and
  // GNOME session" for the pair, both handed back when the object goes.
  virtual std::string service() const = 0;
};

// Asks the services in turn and answers the first inhibitor granted (logind's paired with GNOME's
// where both grant); nullptr when none could be had (no bus, no service, a refusal or no answer within
// kInhibitCallTimeout from each). `who` and `why` are shown by the desktop where it lists what holds sleep off.
std::unique_ptr<SleepInhibitor> inhibit_sleep(const std::string& who, const std::string& why);

}  // namespace kova::platform
