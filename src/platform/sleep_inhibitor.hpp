#pragma once
// Keeping the system from going to sleep while the machine is idle, through the desktop's D-Bus
// inhibitors, asked in this order: logind on the system bus (a "sleep" lock in "block" mode, held
// by a file descriptor until it is closed), the freedesktop PowerManagement service, then GNOME's
// session manager (its "suspend" flag), both on the session bus and held by a cookie. The screen
// may still blank and lock: only sleep is held off.
#include <chrono>
#include <memory>
#include <string>

namespace kova::platform {

// The longest wait for any one bus call (the caller may be the GUI thread).
inline constexpr std::chrono::milliseconds kInhibitCallTimeout{2000};

// One inhibitor, held until the object goes: the descriptor is closed or the cookie handed back
// (a hand-back waits at most kInhibitCallTimeout; its failure is ignored, the service then drops
// the cookie when kova's bus connection ends).
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // The service that granted it: "logind", "PowerManagement" or "GNOME session".
  virtual std::string service() const = 0;
};

// Asks the services in turn and answers the first inhibitor granted; nullptr when none could be
// had (no bus, no service, a refusal or no answer within kInhibitCallTimeout from each). `who`
// and `why` are shown by the desktop where it lists what holds sleep off.
std::unique_ptr<SleepInhibitor> inhibit_sleep(const std::string& who, const std::string& why);

}  // namespace kova::platform
