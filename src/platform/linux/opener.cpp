#include "platform/opener.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/os_error.hpp"

extern char** environ;

namespace kova::platform {

namespace {

// The attributes and file actions of a clean start, released with the object.
class CleanStart {
 public:
  CleanStart() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~CleanStart() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  CleanStart(const CleanStart&) = delete;
  CleanStart& operator=(const CleanStart&) = delete;

  // 0, or the error of setting up.
  int prepare() {
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    int rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Descriptors kova opened without close-on-exec (by itself or by a library) stay behind.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    return rc;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::optional<std::string> open_with_default_program(const std::string& target) {
  if (target.empty() || target.front() == '-') return "Not something that can be opened.";
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
  CleanStart start;
  if (const int rc = start.prepare(); rc != 0) return os_error_text(rc);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", start.actions(), start.attr(), argv.data(), environ);
  if (rc != 0) return os_error_text(rc);
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

}  // namespace kova::platform
