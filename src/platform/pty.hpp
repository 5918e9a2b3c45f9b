#pragma once
// Shells in pseudo terminals. A shell is started by the same spawner thread as every other child
// (it dies with kova, and is held by a pidfd), in a session of its own whose controlling terminal
// is the pseudo terminal's slave side. kova keeps only the master side.
//
// Also here: splitting a command line the way a POSIX shell does (without any expansion), the
// look-up of a program on PATH, the environment kova was started with, and ending every process
// of a session.
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process.hpp"

namespace kova::platform {

struct PtySize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

struct PtySpawnOptions {
  std::filesystem::path program;         // the file to run (already looked up)
  std::vector<std::string> argv;         // argv[0] included
  std::vector<std::string> environment;  // "NAME=value" entries
  // Started in this folder when it is one; else in kova's own current folder.
  std::optional<std::filesystem::path> directory;
  PtySize size;
  // What the child is sent when kova ends (even by SIGKILL): a shell takes SIGHUP, as when a
  // terminal window closes (whether it passes it on to its jobs is the shell's affair; see
  // session_watcher.hpp).
  int parent_death_signal = SIGKILL;
};

// Why a start failed: the pseudo terminal could not be made, or the program could not be run.
struct PtyError : std::system_error {
  enum class Stage { Pty, Start };
  PtyError(Stage stage_in, int code, const std::string& what)
      : std::system_error(code, std::generic_category(), what), stage(stage_in) {}
  Stage stage;
};

// The master side of a pseudo terminal: close-on-exec, no controlling terminal, non-blocking.
class PtyMaster {
 public:
  PtyMaster() = default;
  explicit PtyMaster(int fd) : fd_(fd) {}
  PtyMaster(PtyMaster&& other) noexcept;
  PtyMaster& operator=(PtyMaster&& other) noexcept;
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;
  ~PtyMaster();
  int fd() const { return fd_; }
  // Sets the terminal's size; the foreground process group gets SIGWINCH. Errors are ignored.
  void resize(PtySize size) const;

 private:
  int fd_ = -1;
};

struct PtyChild {
  ChildProcess process;
  PtyMaster master;
};

// Starts the program in a new pseudo terminal of that size. Throws PtyError.
PtyChild spawn_in_pty(const PtySpawnOptions& options);

// The words of a command line, split the way a POSIX shell splits them: blanks separate words;
// single quotes keep everything literally; in double quotes a backslash escapes only $ ` " \ and
// the line break; elsewhere a backslash keeps the next character (and drops a line break). No
// expansion of any kind. Nothing when a quote is left open or the line ends in a lone backslash.
std::optional<std::vector<std::string>> split_command_line(std::string_view line);

// The program a command word names: the word itself when it holds a "/", else the first
// executable regular file of that name in the PATH's folders (empty entries are skipped: they
// never mean the current folder). Throws std::system_error: ENOENT when none is found, or the
// error of a found file that can't be run (EACCES).
std::filesystem::path find_program(const std::string& word, std::string_view path_variable);

// The environment of this process as it was when the program started, before anything was set.
const std::vector<std::string>& startup_environment();
// The value of a variable of an environment list, if set.
std::optional<std::string> environment_value(const std::vector<std::string>& env, std::string_view name);
// The list with the variable set to the value (replacing any earlier value).
void set_environment_value(std::vector<std::string>& env, std::string_view name, std::string_view value);

// The processes of a session that have not ended (zombies left out).
std::vector<pid_t> session_members(pid_t session);
// Sends the signal to every process of the session that has not ended; answers how many it
// reached. Each signal goes through a pidfd taken before the process's session is checked once
// more, so a pid that was reused meanwhile is never signalled.
std::size_t signal_session(pid_t session, int signal);

}  // namespace kova::platform
