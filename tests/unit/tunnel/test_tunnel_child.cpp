// Child processes started through the spawner: argument lists passed as they are, standard error
// to a file, exit status and kill, and above all: a child never outlives the process that
// started it, even when that process is killed outright (a shell is hung up rather than killed).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "support/eventually.hpp"
#include "unit/tunnel/tunnel_test_support.hpp"

namespace {

using kova::platform::ChildProcess;
using kova::platform::SpawnOptions;
using namespace std::chrono_literals;

TEST(ChildProcess, ArgumentsStderrAndStatus) {
  kova::test::TempDir dir;
  const auto log = dir.path() / "stderr.log";
  { std::ofstream(log) << "old text that a start truncates\n"; }
  // Each argument arrives as one word, untouched by any shell.
  auto child =
      ChildProcess::spawn({"/bin/sh", {"-c", "printf '%s|' \"$@\" >&2; exit 3", "sh", "a b", "$(x);y", ""}, log});
  EXPECT_EQ(child.wait(), 3);
  EXPECT_EQ(kova::test::read_text(log), "a b|$(x);y||");
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.try_wait(), 3);
}

TEST(ChildProcess, KillAndTryWait) {
  auto child = ChildProcess::spawn({"/bin/sleep", {"30"}, std::nullopt});
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.try_wait(), std::nullopt);
  child.kill();
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  child.kill();  // ended and waited for: nothing is signalled
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
}

TEST(ChildProcess, DroppingARunningChildEndsIt) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn({"/bin/sleep", {"30"}, std::nullopt});
    pid = child.pid();
    ChildProcess moved = std::move(child);
    EXPECT_TRUE(moved.running());
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildProcess, AProgramThatCannotRunIsAnError) {
  kova::test::TempDir dir;
  try {
    ChildProcess::spawn({dir.path() / "missing", {}, std::nullopt});
    FAIL() << "started a missing program";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  // A program name is never looked up in PATH.
  EXPECT_THROW(ChildProcess::spawn({"sleep", {"1"}, std::nullopt}), std::system_error);
}

// Whether SIGKILL is pending for the process or it has ended, by its /proc status.
bool killed_or_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return true;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("State:", 0) == 0 &&
        (line.find("zombie") != std::string::npos || line.find("dead") != std::string::npos))
      return true;
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
      if ((pending >> (SIGKILL - 1)) & 1u) return true;
    }
  }
  return false;
}

// The kernel ties the parent-death signal to the thread that forked: a child asked for by a
// short-lived thread (a pool thread, say) must not die when that thread ends.
TEST(ChildProcess, OutlivesTheThreadThatAskedForIt) {
  std::optional<ChildProcess> child;
  pid_t asker = 0;
  std::thread([&] {
    asker = ::gettid();
    child = ChildProcess::spawn({"/bin/sleep", {"30"}, std::nullopt});
  }).join();
  ASSERT_TRUE(child);
  // The kernel sends the parent-death signal while the thread's exit completes, before its task
  // leaves /proc: once it has left, a signal sent is pending in the child or has ended it.
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(asker);
  ASSERT_TRUE(kova::test::eventually([&] { return !std::filesystem::exists(task); }));
  EXPECT_FALSE(killed_or_ended(child->pid()));
  EXPECT_TRUE(child->running());
}

bool ended_by(pid_t pid, int signal, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFSIGNALED(status) && WTERMSIG(status) == signal;
    if (done < 0) return false;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

// Reads the terminal's output until it holds the text; false when it does not within the time.
bool wait_for_output(int master, const std::string& text, std::chrono::seconds within) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (got.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  }
  return true;
}

// A helper process starts a grandchild through the spawner and is then killed with SIGKILL: the
// grandchild is sent its parent-death signal: SIGKILL unless its start asked for another, as a
// shell in a terminal asks for SIGHUP (and then gets to act on it). The test process becomes a
// subreaper so that the orphaned grandchild comes to it and its end can be read.
TEST(ChildProcess, IsSentItsParentDeathSignalWhenItsParentIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  kova::test::TempDir dir;
  const auto mark = dir.path() / "hung-up";
  // The shell says "ready" once its trap is set; the trap writes the mark and ends it.
  const std::string trap_script =
      "trap 'echo hung up > " + mark.string() + "; exit 0' HUP; echo ready; sleep 1000 & wait";
  struct Case {
    std::string name;
    std::function<pid_t()> start;  // runs in the helper: starts the grandchild and keeps it
    int signal;                    // the signal that ends it; 0: it ends by itself, the mark written
  };
  const std::vector<Case> cases = {
      {"a child by default",
       [] {
         return (new ChildProcess(ChildProcess::spawn({"/bin/sleep", {"60"}, std::nullopt})))->pid();
       },
       SIGKILL},
      {"a child that asks for SIGHUP",
       [] {
         SpawnOptions options{"/bin/sleep", {"60"}, std::nullopt};
         options.parent_death_signal = SIGHUP;
         return (new ChildProcess(ChildProcess::spawn(options)))->pid();
       },
       SIGHUP},
      {"a shell in a terminal that asks for SIGHUP",
       [&trap_script] {
         kova::platform::PtySpawnOptions options;
         options.program = "/bin/sh";
         options.argv = {"sh", "-c", trap_script};
         options.environment = {"PATH=/usr/bin:/bin"};
         options.parent_death_signal = SIGHUP;
         auto* child = new kova::platform::PtyChild(kova::platform::spawn_in_pty(options));
         if (!wait_for_output(child->master.fd(), "ready", 20s)) ::_exit(3);
         return child->process.pid();
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(mark);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      ::close(pipe_fds[0]);
      try {
        // Kept (never freed) until the helper is killed.
        const pid_t pid = c.start();
        if (::write(pipe_fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(2);
        for (;;) ::pause();
      } catch (...) {
        ::_exit(1);
      }
    }
    ::close(pipe_fds[1]);
    pid_t grandchild = -1;
    const bool got_pid = ::read(pipe_fds[0], &grandchild, sizeof grandchild) == sizeof grandchild;
    ::close(pipe_fds[0]);
    ::kill(helper, SIGKILL);
    int status = 0;
    ::waitpid(helper, &status, 0);
    ASSERT_TRUE(got_pid) << "the helper could not start its child";
    if (c.signal != 0) {
      EXPECT_TRUE(ended_by(grandchild, c.signal, 10s)) << "the grandchild outlived its parent or took another signal";
    } else {
      EXPECT_TRUE(kova::test::eventually([&] { return ::waitpid(grandchild, &status, WNOHANG) == grandchild; }));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(kova::test::read_text(mark), "hung up\n");
    }
  }
  // What the shells left (their jobs hung up with them) is reaped too.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
