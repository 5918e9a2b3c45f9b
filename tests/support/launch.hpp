#pragma once
// Runs a real program for a black-box test: in its own process group, with a fresh temporary HOME (and the
// XDG data, config and cache homes inside it), its output captured to files, and the DevTools protocol on a
// free loopback port. DISPLAY, DBUS_SESSION_BUS_ADDRESS and the rest of the environment are inherited (run
// the tests under scripts/test-session.sh).
//
//   kova::test::LaunchedProgram app({.program = KOVA_BINARY});
//   std::filesystem::create_directories(app.config_home() / "kova");  // prepare files before start()
//   app.start();                                                       // returns once DevTools answers
//   auto page = app.attach(kova::test::title_is("kova"));
//   ...
//   kova::test::ExitStatus status = app.stop();                        // SIGTERM, then SIGKILL
//
// The test process becomes a child subreaper so that the program's helper processes are reaped with it.
// The destructor stops the program and removes the temporary folder (kept when KOVA_TEST_KEEP_HOME is set
// in the environment, for looking at it after a failure).
//
// A run that ends wrong explains itself: the program runs in the temporary folder with core dumps on (the
// soft core limit raised to the hard one), and when it ends by a signal the launcher did not send, or with
// a status other than 0, its ExitStatus carries the end of its stderr and, for a signal, gdb's backtrace of
// the thread that died, read from the core dump; describe() gives them, and the launcher also prints them
// to its own stderr as it collects the status, so that a test which failed for another reason (the
// program gone early) shows them too. A program that outlasts wait_exit() or stop()'s grace has its stderr
// printed as well.

#include <sys/types.h>

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/cdp.hpp"

namespace kova::test {

struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal's number when signaled
  // Why, when the run ended wrong: the end of the program's stderr and, for a signal, the backtrace of the
  // thread that died (or why there is none). Empty after a success.
  std::string why{};

  bool success() const { return !signaled && code == 0; }
  // "exit code 0", "exit code 3", "killed by signal 15 (Terminated)"; after anything but a success, `why`
  // follows on the next lines.
  std::string describe() const;
  bool operator==(const ExitStatus& other) const { return signaled == other.signaled && code == other.code; }
};
void PrintTo(const ExitStatus& status, std::ostream* out);  // what gtest shows of it

struct LaunchOptions {
  std::filesystem::path program{};  // a path (no PATH look-up)
  std::vector<std::string> args{};
  // Set (or, with nullopt, remove) these variables on top of the inherited environment and the ones the
  // launcher sets itself.
  std::map<std::string, std::optional<std::string>> env{};
  // Set QTWEBENGINE_REMOTE_DEBUGGING and have start() wait until the endpoint answers.
  bool devtools = true;
  Timeout ready_timeout = 30s;
  // Stopping: SIGTERM, then SIGKILL when the program still runs after this.
  Timeout stop_grace = 20s;
};

class LaunchedProgram {
 public:
  // Makes the temporary folder and its HOME; does not start the program yet.
  explicit LaunchedProgram(LaunchOptions options);
  ~LaunchedProgram();
  LaunchedProgram(const LaunchedProgram&) = delete;
  LaunchedProgram& operator=(const LaunchedProgram&) = delete;

  // Starts the program (again, after it stopped: same HOME, a new port, fresh output files). With devtools,
  // waits until the endpoint answers; throws std::runtime_error (with the end of its stderr) if the program
  // exits first or the time runs out.
  void start();
  // SIGTERM to the process group, SIGKILL after the grace period; returns how the program ended. Returns the
  // recorded status when it has already ended.
  ExitStatus stop();
  // Waits for the program to end by itself; nullopt when it still runs after the timeout (then its stderr's
  // end is printed).
  std::optional<ExitStatus> wait_exit(Timeout timeout);
  bool running();
  // How the last run ended; nullopt while it runs or before the first start.
  const std::optional<ExitStatus>& exit_status() const { return exit_status_; }

  pid_t pid() const { return pid_; }
  int devtools_port() const { return port_; }
  // Waits for a page target that `match` accepts and attaches to it.
  CdpClient attach(const TargetPredicate& match, Timeout timeout = kDefaultTimeout) const;

  const std::filesystem::path& dir() const { return dir_; }  // the temporary folder holding all below
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path data_home() const { return home() / ".local" / "share"; }
  std::filesystem::path config_home() const { return home() / ".config"; }
  std::filesystem::path cache_home() const { return home() / ".cache"; }
  std::filesystem::path stdout_path() const { return dir_ / "stdout.log"; }
  std::filesystem::path stderr_path() const { return dir_ / "stderr.log"; }
  // What the current (or last) run has written so far.
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  std::vector<std::string> environment() const;
  void spawn();
  void wait_for_devtools();
  bool reap(bool block);
  void sweep_group();
  std::string why_it_ended(int wait_status, bool sent) const;
  std::string backtrace_from_core(pid_t pid, bool dumped) const;

  LaunchOptions options_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;  // -1 when not running
  int port_ = 0;
  std::optional<ExitStatus> exit_status_;
  int sent_signal_ = 0;        // the signal stop() sent to this run, 0 before
  bool start_failed_ = false;  // the program could not run: start() says so
};

// Picks a loopback TCP port that is free right now.
int free_tcp_port();

}  // namespace kova::test
