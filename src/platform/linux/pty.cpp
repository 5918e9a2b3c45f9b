/*
 * Splits command lines the way a shell does without expansion, searches PATH for a program, edits
 * an environment held as NAME=value strings, and lists or signals the live processes of a session
 * by reading /proc. The environment is copied once during static initialisation, so later changes
 * to the process's own environment don't reach startup_environment. signal_session takes its list
 * from session_members, then opens a pidfd for each pid and checks its session again before
 * sending the signal.
 */
#include "platform/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kova::platform {

namespace {

// Copies each NAME=value string of environ; a null environ gives an empty list.
std::vector<std::string> copy_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Taken while the program's static objects are made, before main() and before anything kova
// adds for its web engine.
const std::vector<std::string> g_startup_environment = copy_environment();

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The session and state of a process from /proc/<pid>/stat; false when it can't be read.
bool read_stat(pid_t pid, pid_t& session, char& state) {
  // Only the first line is read; after ")" come state, ppid, process group and session, so the
  // session is the fourth field.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // The command name is in parentheses and may hold anything: the fields follow the last ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  long ppid = 0, pgrp = 0, sid = 0;
  if (!(fields >> state >> ppid >> pgrp >> sid)) return false;
  session = static_cast<pid_t>(sid);
  return true;
}

// Zombie and dead states: such a process has ended, so it is not counted as a member.
bool ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

// Blanks separate words, single quotes keep everything literally, and double quotes treat a
// backslash as an escape only before $, `, " and \, dropping backslash-newline. Outside quotes a
// backslash keeps the next character. For example, a "b c"'d' gives ["a", "b cd"]. An unclosed
// quote or a trailing backslash gives nullopt.
std::optional<std::vector<std::string>> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '\'') {
      const auto end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, end - i - 1));
      // Marks a word even when the quotes are empty, so '' yields an empty word.
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;;) {
        if (i >= n) return std::nullopt;
        const char d = line[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n) {
          const char e = line[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
    } else if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      // An unquoted backslash-newline joins the lines and adds nothing to the word.
      if (line[i + 1] != '\n') {
        word += line[i + 1];
        in_word = true;
      }
      i += 2;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// A word with a slash is returned without any check. Empty PATH entries are skipped. When a
// regular file is found but access refuses it, that errno (for example EACCES) replaces ENOENT in
// the error thrown if no later folder succeeds.
std::filesystem::path find_program(const std::string& word, std::string_view path_variable) {
  if (word.empty()) throw std::system_error(ENOENT, std::generic_category(), "no program");
  if (word.find('/') != std::string::npos) return word;
  int found_error = ENOENT;
  std::size_t start = 0;
  while (start <= path_variable.size()) {
    const std::size_t colon = std::min(path_variable.find(':', start), path_variable.size());
    const std::string_view folder = path_variable.substr(start, colon - start);
    start = colon + 1;
    if (folder.empty()) continue;  // never the current folder
    std::filesystem::path candidate = std::filesystem::path(std::string(folder)) / word;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    found_error = errno;
  }
  throw std::system_error(found_error, std::generic_category(), "couldn't find " + word);
}

const std::vector<std::string>& startup_environment() { return g_startup_environment; }

// Matches only "name=": for "PATH", the entries "PATHX=1" and "PATH" are passed over; the first
// match wins.
std::optional<std::string> environment_value(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

// Removes every entry for name, then appends one, so duplicates become a single entry at the end.
void set_environment_value(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::erase_if(env, [name](const std::string& entry) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
  });
  env.push_back(std::string(name) + "=" + std::string(value));
}

std::vector<pid_t> session_members(pid_t session) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Skips names that are not positive whole numbers, such as "self".
    if (pid <= 0 || !end || *end != '\0') continue;
    pid_t sid = 0;
    char state = 0;
    if (read_stat(static_cast<pid_t>(pid), sid, state) && sid == session && !ended(state))
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

// Returns how many processes the signal was sent to, leaving out those gone or changed since the
// scan.
std::size_t signal_session(pid_t session, int signal) {
  std::size_t reached = 0;
  for (pid_t pid : session_members(session)) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;  // gone already
    pid_t sid = 0;
    char state = 0;
    // The pidfd holds this very process; if the pid was reused since the scan, its session differs.
    if (read_stat(pid, sid, state) && sid == session && !ended(state) &&
        ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0)
      ++reached;
    ::close(pidfd);
  }
  return reached;
}

}  // namespace kova::platform
