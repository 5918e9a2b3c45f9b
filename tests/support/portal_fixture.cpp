/*
 * Runs the test portal as a child process whose lifetime follows the TestPortal object. The
 * constructor makes a certificate authority with a bash script in a fresh temporary folder, writes
 * the pages under its root, then forks the server with stdout on a pipe and stderr appended to
 * server.log. It reads "key=PORT" lines from that pipe until the wanted ports arrive or a deadline
 * passes. A failure during construction stops the child and removes the folder before rethrowing,
 * and the destructor does the same cleanup.
 */
#include "portal_fixture.hpp"

#include "build_config.hpp"
#include "support/temp_folder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KOVA_TEST_PORTAL_BIN
#error "KOVA_TEST_PORTAL_BIN must name the test_portal program"
#endif
#ifndef KOVA_FIXTURES_DIR
#error "KOVA_FIXTURES_DIR must name the folder holding make_test_ca.sh and install_test_ca.sh"
#endif

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the server has to print its ports before the constructor throws.
constexpr auto kStartTimeout = std::chrono::seconds(20);
// Grace period after SIGTERM before the server is killed with SIGKILL.
constexpr auto kStopTimeout = std::chrono::seconds(5);

std::string os_error(const std::string& what) {
  // errno is saved first because building the message below may change it.
  const int code = errno;
  return what + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// O_CLOEXEC keeps this descriptor out of the exec'd program; spawn dup2s it onto a standard
// descriptor, and the dup2 copy does not carry the flag.
int open_for_child(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(os_error("cannot open " + path.string()));
  return fd;
}

// Starts `args` with stdout on `stdout_fd` (or /dev/null when -1) and stderr appended to `log`.
// The child gets SIGTERM should this process die first.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd, const fs::path& log) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int null_fd = open_for_child("/dev/null", O_RDWR);
  const int log_fd = open_for_child(log, O_WRONLY | O_CREAT | O_APPEND);
  // Taken before fork so the child can tell whether it was orphaned before prctl took effect.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {  // only async-signal-safe calls until exec
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, no SIGTERM would ever arrive, so the child exits
    // with 127 instead.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(stdout_fd >= 0 ? stdout_fd : null_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Saved before close, which may overwrite errno, so the message reports the fork failure.
  const int fork_errno = errno;
  ::close(null_fd);
  ::close(log_fd);
  if (pid < 0) {
    errno = fork_errno;
    throw std::runtime_error(os_error("cannot start " + args[0]));
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts the wait; the raw status is returned for callers to decode
  // with WIFEXITED and WEXITSTATUS.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(os_error("cannot wait for process " + std::to_string(pid)));
  }
  return status;
}

// Runs a fixture script to its end; throws with the script's own error text when it fails.
void run_script(const std::string& script, const std::vector<std::string>& script_args, const fs::path& log) {
  std::vector<std::string> args{"/bin/bash", std::string(KOVA_FIXTURES_DIR) + "/" + script};
  args.insert(args.end(), script_args.begin(), script_args.end());
  // The old log is removed because spawn opens it in append mode, so the failure text holds only
  // this run's stderr.
  fs::remove(log);
  const int status = wait_for(spawn(args, -1, log));
  // A script killed by a signal counts as failed, as does any nonzero exit, including 127 when
  // exec fails.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(script + " failed: " + read_text(log));
  }
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// "https=443" -> 443 when the line starts with `key` + '='.
std::optional<std::uint16_t> port_from_line(const std::string& line, std::string_view key) {
  // At least one character must follow '=': for key "https", the line "https=" is rejected. Key
  // "http" never matches "https=443" because line[4] is 's', not '='.
  if (line.size() <= key.size() + 1 || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') {
    return std::nullopt;
  }
  // Non-numeric text makes stoul throw, and that exception leaves read_ports and the constructor.
  const unsigned long port = std::stoul(line.substr(key.size() + 1));
  if (port == 0 || port > 65535) throw std::runtime_error("test_portal reported a bad port: " + line);
  return static_cast<std::uint16_t>(port);
}

}  // namespace

TestPortal::TestPortal(PortalOptions options)
    : dir_(make_temp_folder("kova-portal")),
      domain_(options.domain.empty() ? kova::build::kPortalDomain : options.domain) {
  // If make_temp_folder throws in the initializer list, this block never runs.
  try {
    run_script("make_test_ca.sh", {(dir_ / "tls").string(), domain_}, dir_ / "script.log");
    for (const auto& [path, content] : options.pages) write_page(path, content);
    fs::create_directories(root_dir());
    start_server(options);
  } catch (...) {
    // stop_server returns at once while pid_ is still -1, so this is harmless when the failure
    // came before the server started.
    stop_server();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw;
  }
}

TestPortal::~TestPortal() {
  stop_server();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

fs::path TestPortal::ca_pem_path() const { return dir_ / "tls" / "ca.pem"; }

fs::path TestPortal::root_dir() const { return dir_ / "root"; }

std::string TestPortal::url(std::string_view path) const {
  return "https://" + domain_ + ":" + std::to_string(https_port_) + std::string(path);
}

std::string TestPortal::host_resolver_rule() const { return "MAP " + domain_ + " 127.0.0.1"; }

std::string TestPortal::host_resolver_flag() const { return "--host-resolver-rules=\"" + host_resolver_rule() + "\""; }

void TestPortal::install_ca(const fs::path& home_dir) const {
  run_script("install_test_ca.sh", {home_dir.string(), ca_pem_path().string()}, dir_ / "script.log");
}

void TestPortal::write_page(std::string_view relative_path, std::string_view content) const {
  // relative_path drops a leading '/', so "/index.html" becomes "index.html". lexically_normal
  // folds "a/../../x" into "../x", which the next check rejects.
  const fs::path relative = fs::path(relative_path).relative_path().lexically_normal();
  if (relative.empty() || *relative.begin() == "..") {
    throw std::invalid_argument("page path '" + std::string(relative_path) + "' leaves the portal's root");
  }
  write_file(root_dir() / relative, content);
}

std::string TestPortal::server_log() const { return read_text(dir_ / "server.log"); }

void TestPortal::start_server(const PortalOptions& options) {
  std::vector<std::string> args{KOVA_TEST_PORTAL_BIN,
                                "--cert",
                                (dir_ / "tls" / "server.pem").string(),
                                "--key",
                                (dir_ / "tls" / "server.key").string(),
                                "--listen",
                                "127.0.0.1:0",
                                "--root",
                                root_dir().string()};
  // Port 0 lets the kernel choose a free port; the server reports the chosen ones on stdout.
  if (options.http) args.insert(args.end(), {"--http-listen", "127.0.0.1:0"});
  for (const std::string& header : options.headers) args.insert(args.end(), {"--header", header});
  if (options.primary) args.insert(args.end(), {"--primary", *options.primary});

  int out[2];
  // With O_CLOEXEC, the child keeps only the write end, which spawn dup2s onto its stdout. The
  // read end closes at exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(os_error("cannot create a pipe"));
  try {
    pid_ = spawn(args, out[1], dir_ / "server.log");
  } catch (...) {
    ::close(out[0]);
    ::close(out[1]);
    throw;
  }
  ::close(out[1]);
  try {
    read_ports(out[0], options.http);
  } catch (...) {
    ::close(out[0]);
    throw;
  }
  ::close(out[0]);
}

// Reads "https=PORT" (and "http=PORT") from the server's stdout.
void TestPortal::read_ports(int stdout_fd, bool want_http) {
  const auto deadline = Clock::now() + kStartTimeout;
  std::string pending;
  // A port of 0 means it has not been reported yet; http counts only when it was asked for.
  while (https_port_ == 0 || (want_http && http_port_ == 0)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd poll_fd{stdout_fd, POLLIN, 0};
    // Once the deadline has passed, ready is set to 0 and the timeout error below is thrown.
    const int ready = left.count() > 0 ? ::poll(&poll_fd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) throw std::runtime_error("test_portal did not report its ports in time: " + server_log());
    char chunk[256];
    const ssize_t got = ::read(stdout_fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("test_portal ended before it listened: " + server_log());
    pending.append(chunk, static_cast<size_t>(got));
    // Only complete lines are parsed; a partial line stays in pending until the next read. Each
    // line is tried against both keys.
    for (size_t newline; (newline = pending.find('\n')) != std::string::npos; pending.erase(0, newline + 1)) {
      const std::string line = pending.substr(0, newline);
      if (auto port = port_from_line(line, "https")) https_port_ = *port;
      if (auto port = port_from_line(line, "http")) http_port_ = *port;
    }
  }
}

void TestPortal::stop_server() noexcept {
  // pid_ is -1 before a start and after a stop, so extra calls do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopTimeout;
  int status = 0;
  // Polls every 10 ms instead of blocking, so a server that ignores SIGTERM is killed at the
  // deadline. A waitpid error returns -1 and also ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reset so a later call does not signal a pid the system may have reused.
  pid_ = -1;
}

}  // namespace kova::test
