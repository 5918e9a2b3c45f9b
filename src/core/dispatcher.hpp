#pragma once
// The command dispatcher: the invoke handler that the framework hands every admitted call. It
// knows the program's command names (the one command list of context/commands.hpp), runs each
// body where its arm says (at once on the main thread, as a task on the runtime, or on the
// blocking pool) and makes sure every call is answered once, whatever the body does.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/invoke.hpp"

namespace fw {
class App;
}

namespace kova {

// A command's body as the dispatcher runs it: it reads its own arguments from the call (with
// fw::arg) and answers through the call's responder. It may throw fw::InvalidArgs or
// CommandError; both become the call's error.
using CommandBody = std::function<void(fw::App&, fw::Invoke&)>;

class Dispatcher {
 public:
  explicit Dispatcher(fw::App& app) : app_(app) { wire_own_arms(); }

  // Wires the body of a command that has an arm. A command left unwired is answered
  // "Command <name> not found" by the framework.
  void wire(std::string_view name, CommandBody body);
  bool wired(std::string_view name) const { return bodies_.count(name) > 0; }

  // The invoke handler: true when it took the call.
  bool operator()(fw::Invoke& invoke);

  // The names the dispatcher answers, in byte order (the commands with an arm).
  static std::vector<std::string_view> names();

  // The main-thread job behind download_control, set by the downloads component. Without one a
  // queued job finds nothing to act on.
  void set_download_control(std::function<void(std::uint64_t id, const std::string& action)> job) {
    download_control_ = std::move(job);
  }

 private:
  void wire_own_arms();
  fw::App& app_;
  std::map<std::string, CommandBody, std::less<>> bodies_;
  std::function<void(std::uint64_t, const std::string&)> download_control_;
};

// Runs a body and turns what it throws into the call's error sentence.
void run_guarded(const CommandBody& body, fw::App& app, fw::Invoke& invoke);

}  // namespace kova
