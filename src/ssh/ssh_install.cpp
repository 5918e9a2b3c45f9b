#include "ssh/ssh_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/command_error.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

namespace kova::ssh {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kReservedNames = {
    ".", "..", "config", "known_hosts", "known_hosts.old", "authorized_keys", "authorized_keys2", "environment", "rc"};

constexpr unsigned kPrivateMode = 0600;
constexpr unsigned kPublicMode = 0644;
constexpr unsigned kFolderMode = 0700;

std::string string_member(const fw::Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '@' || c == '+' || c == '-';
}

// A user name of the home-path rewrite: no ASCII or Unicode white space at all.
bool holds_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const text::Scalar s = text::decode_utf8(text, at);
    if (s.valid && text::is_white_space(s.value)) return true;
    at += s.length;
  }
  return false;
}

[[noreturn]] void fail(const std::string& sentence) { throw CommandError(sentence); }

std::string os_text(int code) { return platform::os_error_text(code); }

// Creates the folder and any missing parents, each 0700; an existing folder is fine.
void create_private_folders(const fs::path& folder) {
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) fail(".ssh: " + os_text(errno));
  }
}

// Whether the entry is a regular file (reached through a link or not) whose bytes are content.
// Opened without blocking (a FIFO never stalls us) and judged after opening, so what is compared
// is what was opened.
bool holds_exactly(const OpenFolder& folder, const std::string& name, std::string_view content) {
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(content.size());
  if (same) {
    std::string bytes(content.size() + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    same = got == content.size() && std::string_view(bytes.data(), got) == content;
  }
  ::close(fd);
  return same;
}

// Whether anything (a link included, followed or not) is in the folder under name.
bool entry_exists(const OpenFolder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  fail(name + ": " + os_text(errno));
}

// Sets the entry aside under the first free backup name: name + ".before-kova", then with the
// Unix seconds, then with the seconds and a counter. A backup is never replaced. Answers the
// backup's name.
std::string set_aside(const OpenFolder& folder, const std::string& name, std::int64_t seconds) {
  const std::string plain = name + ".before-kova";
  const std::string timed = plain + "-" + std::to_string(seconds < 0 ? 0 : seconds);
  for (int n = 0;; ++n) {
    const std::string backup = n == 0 ? plain : n == 1 ? timed : timed + "-" + std::to_string(n);
    const int error = rename_no_replace(folder, name, backup);
    if (error == 0) return backup;
    if (error != EEXIST || n >= 10000) fail(name + ": couldn't keep the old one (" + os_text(error) + ")");
  }
}

// The folder, opened for work by name; a failure is the sentence "<label>: <error>".
std::unique_ptr<OpenFolder> open_folder(const fs::path& folder, const std::string& label) {
  try {
    return std::make_unique<OpenFolder>(folder);
  } catch (const std::system_error& e) {
    fail(label + ": " + os_text(e.code().value()));
  }
}

void write_in_folder(const std::unique_ptr<OpenFolder>& opened, const std::string& name, std::string_view text,
                     unsigned mode, const std::function<std::int64_t()>& unix_seconds) {
  const OpenFolder& folder = *opened;
  const std::string content = with_final_newline(text);
  const bool exists = entry_exists(folder, name);
  if (exists && holds_exactly(folder, name, content)) return;

  // The new content is complete and synced before anything the user had is touched.
  std::optional<StagedFile> staged;
  try {
    staged.emplace(folder, content, static_cast<mode_t>(mode));
  } catch (const std::system_error& e) {
    fail(name + ": " + os_text(e.code().value()));
  }
  std::optional<std::string> backup;
  if (exists) backup = set_aside(folder, name, unix_seconds());
  // Whatever appeared under the name since it was set aside is not replaced either.
  if (const int error = staged->place(name, false); error != 0) {
    if (backup) rename_no_replace(folder, *backup, name);
    fail(name + ": " + os_text(error));
  }
  folder.sync();
}

}  // namespace

std::vector<SshKey> keys_from_json(const fw::Json& keys) {
  std::vector<SshKey> out;
  if (!keys.is_array()) return out;
  for (const fw::Json& element : keys) {
    if (!element.is_object()) {
      out.emplace_back();
      continue;
    }
    out.push_back(SshKey{string_member(element, "name"), string_member(element, "privateKey"),
                         string_member(element, "publicKey")});
  }
  return out;
}

bool is_valid_key_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_name_character(c)) return false;
  for (std::string_view reserved : kReservedNames)
    if (name == reserved) return false;
  return !name.ends_with(".pub");
}

bool is_blank(std::string_view text) { return text::trim_white_space(text).empty(); }

std::string rewrite_home_paths(std::string_view config) {
  static constexpr std::string_view kHome = "/home/";
  static constexpr std::string_view kSsh = "/.ssh/";
  std::string out;
  out.reserve(config.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = config.find(kHome, at);
    if (found == std::string_view::npos) break;
    out.append(config.substr(at, found - at));
    const std::size_t user_start = found + kHome.size();
    const std::size_t slash = config.find('/', user_start);
    const std::string_view user =
        slash == std::string_view::npos ? std::string_view() : config.substr(user_start, slash - user_start);
    if (slash != std::string_view::npos && config.substr(slash).starts_with(kSsh) && !holds_white_space(user)) {
      out.append("~/.ssh/");
      at = slash + kSsh.size();
    } else {
      out.append(kHome);
      at = user_start;
    }
  }
  out.append(config.substr(at));
  return out;
}

std::string with_final_newline(std::string_view text) {
  std::string out(text);
  if (!out.ends_with('\n')) out.push_back('\n');
  return out;
}

SshEnvironment system_ssh_environment() {
  return SshEnvironment{
      .home = platform::user_home_folder(),
      .unix_seconds =
          [] {
            using namespace std::chrono;
            return static_cast<std::int64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
          },
  };
}

void write_with_backup(const fs::path& folder, const std::string& name, std::string_view text, unsigned mode,
                       const std::function<std::int64_t()>& unix_seconds) {
  write_in_folder(open_folder(folder, name), name, text, mode, unix_seconds);
}

std::uint32_t ssh_install(const SshEnvironment& env, const std::vector<SshKey>& keys,
                          const std::optional<std::string>& config) {
  if (!env.home || env.home->empty()) fail("No user profile folder.");
  const fs::path path = *env.home / ".ssh";
  create_private_folders(path);
  const std::unique_ptr<OpenFolder> folder = open_folder(path, ".ssh");
  std::uint32_t count = 0;
  for (const SshKey& key : keys) {
    if (!is_valid_key_name(key.name) || is_blank(key.private_key)) continue;
    write_in_folder(folder, key.name, key.private_key, kPrivateMode, env.unix_seconds);
    if (!is_blank(key.public_key))
      write_in_folder(folder, key.name + ".pub", key.public_key, kPublicMode, env.unix_seconds);
    ++count;
  }
  if (config && !is_blank(*config))
    write_in_folder(folder, "config", rewrite_home_paths(*config), kPrivateMode, env.unix_seconds);
  return count;
}

}  // namespace kova::ssh
