/*
 * Routes each admitted call to the body wired for its command, according to that command's arm in
 * the list from context/commands.hpp. Sync bodies run inline, while Task and TaskBlocking move the
 * call into a job on the runtime or its blocking pool. Every body runs inside run_guarded, which
 * turns whatever it throws into a rejection, and a job that can't start is rejected too.
 */
#include "core/dispatcher.hpp"

#include <memory>

#include "context/commands.hpp"
#include "core/command_error.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"

namespace kova {

// The catch order matters: CommandError derives from std::runtime_error, so it must come before
// std::exception to keep its sentence unwrapped. A body of command x that throws
// runtime_error("boom") answers "The command x failed (boom)."
void run_guarded(const CommandBody& body, fw::App& app, fw::Invoke& invoke) {
  auto& r = *invoke.responder;
  try {
    body(app, invoke);
  } catch (const fw::InvalidArgs& e) {
    r.reject(e.what());
  } catch (const CommandError& e) {
    r.reject(e.what());
  } catch (const fw::ShuttingDown& e) {
    r.reject(e.what());
  } catch (const std::exception& e) {
    r.reject("The command " + invoke.command + " failed (" + e.what() + ").");
  } catch (...) {
    r.reject("The command " + invoke.command + " failed.");
  }
}

void Dispatcher::wire(std::string_view name, CommandBody body) {
  const Command* command = find_command(name);
  // Only listed commands that have an arm can be wired; wiring one again replaces its body.
  if (!command || command->arm == Arm::None) throw std::logic_error("no arm for command " + std::string(name));
  bodies_[std::string(name)] = std::move(body);
}

std::vector<std::string_view> Dispatcher::names() {
  std::vector<std::string_view> out;
  for (const Command& c : commands())
    if (c.arm != Arm::None) out.push_back(c.name);
  return out;
}

bool Dispatcher::operator()(fw::Invoke& invoke) {
  const Command* command = find_command(invoke.command);
  // Returning false leaves the call to the framework's own answer.
  if (!command || command->arm == Arm::None) return false;
  auto it = bodies_.find(invoke.command);
  if (it == bodies_.end()) return false;
  const CommandBody& body = it->second;
  switch (command->arm) {
    case Arm::Sync:
      run_guarded(body, app_, invoke);
      break;
    case Arm::Task:
    case Arm::TaskBlocking: {
      // The whole call moves into the task; nothing keeps its handle. A task whose work is one
      // long blocking wait runs on the blocking pool, so no runtime worker is held by it.
      auto call = std::make_shared<fw::Invoke>(std::move(invoke));
      fw::App* app = &app_;
      // The job copies the body and holds the call by shared pointer, so it does not rely on the
      // dispatcher's map.
      auto job = [body, app, call] { run_guarded(body, *app, *call); };
      const bool started = command->arm == Arm::Task ? app_.runtime().spawn(job) : app_.runtime().spawn_blocking(job);
      if (!started) call->responder->reject("kova is shutting down.");
      break;
    }
    case Arm::None:
      return false;
  }
  return true;
}

// The arms the dispatcher writes out itself, beyond calling a body of another component.
void Dispatcher::wire_own_arms() {
  wire("download_control", [this](fw::App& app, fw::Invoke& invoke) {
    const auto id = fw::arg<std::uint64_t>(invoke, "id");
    const auto action = fw::arg<std::string>(invoke, "action");
    if (action != "pause" && action != "resume" && action != "cancel") throw CommandError("Unknown action");
    auto job = download_control_;
    const bool queued = app.run_on_main([job, id, action] {
      if (job) job(id, action);
    });
    if (!queued) throw CommandError("The event loop has ended.");
    // The call is answered once the job is queued, before it runs, so success does not mean the
    // action took effect.
    invoke.responder->resolve(nullptr);
  });
}

}  // namespace kova
