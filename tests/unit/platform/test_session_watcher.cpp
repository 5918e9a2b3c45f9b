// The helper that hangs up terminal sessions once kova has gone, against real shells in real
// pseudo terminals: every process group of a watched session is hung up (a stopped job too), a
// process that ignores the hang-up or has left the session lives on, a session forgotten or named
// with another start time is left alone, and the helper ends by itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/process_table.hpp"
#include "platform/pty.hpp"
#include "platform/session_watcher.hpp"
#include "support/eventually.hpp"

namespace kova::platform {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Gone, or a zombie nobody reaps.
bool process_ended(pid_t pid) {
  const auto stat = process_stat(pid);
  return !stat || stat->ended();
}

// A shell in a session of its own (its pid is the session's id) and the pids it printed as
// "NAME:pid" lines.
struct Session {
  PtyChild shell;
  std::map<std::string, pid_t> pids;
  pid_t id() const { return shell.process.pid(); }
};

Session start_session(const std::string& script, const std::vector<std::string>& names) {
  PtySpawnOptions options;
  options.program = "/bin/sh";
  options.argv = {"sh", "-c", script};
  options.environment = startup_environment();
  Session session{spawn_in_pty(options), {}};
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (session.pids.size() < names.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{session.shell.master.fd(), POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buffer[1024];
    const ssize_t n = ::read(session.shell.master.fd(), buffer, sizeof buffer);
    if (n <= 0) continue;
    output.append(buffer, static_cast<std::size_t>(n));
    for (const std::string& name : names) {
      const auto at = output.find(name + ":");
      const auto end = at == std::string::npos ? at : output.find('\n', at);
      if (end != std::string::npos) session.pids[name] = std::stoi(output.substr(at + name.size() + 1));
    }
  }
  EXPECT_EQ(session.pids.size(), names.size()) << "the shell printed:\n" << output;
  return session;
}

// Ends whatever the test left running.
struct Reaper {
  std::vector<pid_t> pids;
  ~Reaper() {
    for (pid_t pid : pids)
      if (!process_ended(pid)) ::kill(pid, SIGKILL);
  }
};

// A leader that waits, a job in its process group, jobs in groups of their own (one stopped), one
// that ignores the hang-up, and one that has left the session. The last two name themselves once
// they have done so: a job that is still on its way there when the helper runs is simply hung up.
constexpr const char* kManyGroups =
    "sleep 1000 & echo SAME_GROUP:$!; "
    "setsid sh -c 'echo LEFT:$$; exec sleep 1001' & "
    "set -m; "
    "sleep 1002 & echo OWN_GROUP:$!; "
    "sleep 1003 & echo STOPPED:$!; kill -STOP $!; "
    "sh -c 'trap \"\" HUP; echo IGNORES:$$; exec sleep 1004' & "
    "echo LEADER:$$; wait";

TEST(SessionWatcher, WhenKovaHasGoneEveryGroupOfItsSessionsIsHungUp) {
  Session session = start_session(kManyGroups, {"SAME_GROUP", "LEFT", "OWN_GROUP", "STOPPED", "IGNORES", "LEADER"});
  ASSERT_FALSE(HasFailure());
  Reaper reaper{{session.pids["LEFT"], session.pids["IGNORES"], session.pids["SAME_GROUP"], session.pids["OWN_GROUP"],
                 session.pids["STOPPED"]}};
  ASSERT_EQ(process_stat(session.pids["OWN_GROUP"])->group, session.pids["OWN_GROUP"]);
  ASSERT_EQ(process_stat(session.pids["LEFT"])->session, session.pids["LEFT"]);
  ASSERT_TRUE(eventually([&] { return process_stat(session.pids["STOPPED"])->state == 'T'; }));

  auto watcher = SessionWatcher::start(KOVA_HANGUP_HELPER);
  const pid_t helper = watcher->pid();
  watcher->watch(session.id());
  // The helper runs in a session of its own, out of this process's group.
  const auto helper_stat = process_stat(helper);
  ASSERT_TRUE(helper_stat);
  EXPECT_EQ(helper_stat->session, helper);
  EXPECT_NE(helper_stat->group, ::getpgrp());
  EXPECT_FALSE(process_ended(session.pids["SAME_GROUP"]));

  EXPECT_EQ(watcher->close(20s), std::optional<int>(0));  // ended by itself, and well
  for (const char* name : {"LEADER", "SAME_GROUP", "OWN_GROUP", "STOPPED"})
    EXPECT_TRUE(eventually([&] { return process_ended(session.pids[name]); })) << name << " was not hung up";
  for (const char* name : {"IGNORES", "LEFT"}) EXPECT_FALSE(process_ended(session.pids[name])) << name;
}

TEST(SessionWatcher, ASessionForgottenOrNamedWithAnotherStartIsLeftAlone) {
  const char* script = "sleep 1000 & echo JOB:$!; echo LEADER:$$; wait";
  Session forgotten = start_session(script, {"JOB", "LEADER"});
  Session reused = start_session(script, {"JOB", "LEADER"});
  Session watched = start_session(script, {"JOB", "LEADER"});
  ASSERT_FALSE(HasFailure());
  Reaper reaper{{forgotten.pids["JOB"], reused.pids["JOB"], watched.pids["JOB"]}};

  auto watcher = SessionWatcher::start(KOVA_HANGUP_HELPER);
  watcher->watch(forgotten.id());
  watcher->forget(forgotten.id());
  // As if the leader had ended and its pid were now another process's.
  watcher->watch(reused.id(), *process_start_ticks(reused.id()) + 1);
  watcher->watch(watched.id());
  EXPECT_EQ(watcher->close(20s), std::optional<int>(0));

  ASSERT_TRUE(eventually([&] { return process_ended(watched.pids["JOB"]); }));
  for (const Session* s : {&forgotten, &reused}) {
    EXPECT_FALSE(process_ended(s->pids.at("JOB")));
    EXPECT_FALSE(process_ended(s->pids.at("LEADER")));
  }
}

}  // namespace
}  // namespace kova::platform
