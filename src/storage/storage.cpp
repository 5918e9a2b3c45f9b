#include "storage/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/command_error.hpp"
#include "core/text.hpp"
#include "framework/local_pages.hpp"
#include "platform/os_error.hpp"

namespace kova::storage {

namespace {

namespace fs = std::filesystem;

// HEAD and loose refs are one line; anything longer is no ref.
constexpr std::size_t kSmallFile = 4096;
// A packed-refs line is a hash and a ref name; longer lines can't be one and are passed over.
constexpr std::size_t kLongestLine = 4096;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Opens a path relative to a folder one name at a time, following no link on the way: every
// folder on the way must be a real folder, and the file a regular file. Empty, "." and ".."
// names are refused.
Fd open_beneath(int folder, std::string_view relative) {
  Fd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  std::size_t start = 0;
  for (;;) {
    if (!current.ok()) return Fd();
    const std::size_t slash = relative.find('/', start);
    const std::string name(
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (name.empty() || name == "." || name == "..") return Fd();
    if (slash == std::string_view::npos) {
      Fd file(::openat(current.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat st {};
      if (!file.ok() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
      return file;
    }
    current = Fd(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    start = slash + 1;
  }
}

// Reads at most limit bytes; none when there are more or the read fails.
std::optional<std::string> read_bounded(int fd, std::size_t limit) {
  std::string out;
  char buffer[4096];
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// The trimmed UTF-8 text of a small file beneath the folder; empty text when it is missing,
// unreadable, too long or not UTF-8.
std::string read_trimmed(int folder, std::string_view name) {
  const Fd file = open_beneath(folder, name);
  if (!file.ok()) return {};
  const std::optional<std::string> bytes = read_bounded(file.get(), kSmallFile);
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  return std::string(text::trim_white_space(*bytes));
}

bool is_hex_hash(std::string_view text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The first packed-refs line that ends with " " + ref gives the text before its first space.
// The file is read line by line (the first line without its leading white space, the last
// without its trailing white space, a carriage return before a line feed dropped); a line that
// is not UTF-8 before the match gives none.
std::optional<std::string> packed_ref(int git_folder, const std::string& ref) {
  const Fd file = open_beneath(git_folder, "packed-refs");
  if (!file.ok()) return std::nullopt;
  const std::string tail = " " + ref;
  std::string line;
  bool first = true;
  bool overlong = false;

  // Lines are handed over once the next one starts, so the last line is known as the last.
  struct Line {
    std::string text;
    bool first;
    bool overlong;
  };
  std::optional<Line> held;
  auto judge = [&](const Line& l, bool last) -> std::optional<std::optional<std::string>> {
    if (l.overlong) return std::nullopt;
    std::string_view text = l.text;
    if (!text::is_valid_utf8(text)) return std::make_optional(std::optional<std::string>());  // ends it: none
    if (l.first) {
      const std::string_view trimmed = text::trim_white_space(text);
      text = trimmed.empty() ? std::string_view() : text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
    }
    if (last) text = text::trim_white_space(text);
    if (!ends_with(text, tail)) return std::nullopt;
    return std::make_optional(std::optional<std::string>(std::string(text.substr(0, text.find(' ')))));
  };

  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c != '\n') {
        if (line.size() < kLongestLine)
          line.push_back(c);
        else
          overlong = true;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (held) {
        if (auto verdict = judge(*held, false)) return *verdict;
      }
      // Blank lines at the start don't count: the first line is the first one with text.
      const bool blank = !overlong && text::trim_white_space(line).empty();
      held = Line{std::move(line), first, overlong};
      line.clear();
      first = first && blank;
      overlong = false;
    }
  }
  // What follows the last line feed is a line of its own.
  if (held) {
    const bool more = !line.empty() || overlong;
    if (auto verdict = judge(*held, !more)) return *verdict;
  }
  if (!line.empty() || overlong) {
    if (auto verdict = judge(Line{line, first, overlong}, true)) return *verdict;
  }
  return std::nullopt;
}

// A symbolic ref kova follows: inside refs/, no "..", no NUL.
bool followable_ref(std::string_view ref) {
  return ref.rfind("refs/", 0) == 0 && ref.find("..") == std::string_view::npos &&
         ref.find('\0') == std::string_view::npos;
}

std::string path_text(const fs::path& path) { return fw::utf8_lossy(path.native()); }

}  // namespace

fs::path storage_dir() {
  const char* home = std::getenv("HOME");
  return (home && *home ? fs::path(home) : fs::path(".")) / "storage";
}
fs::path backups_dir() { return storage_dir() / "backups"; }
fs::path repos_dir() { return storage_dir() / "repos"; }
fs::path incoming_dir() { return repos_dir() / ".kova-incoming"; }

std::vector<DirEntry> read_dir_entries(const fs::path& folder) {
  std::vector<DirEntry> out;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name.empty() || name.front() == '.') continue;
    DirEntry e;
    if (::fstatat(fd, name.c_str(), &e.record, AT_SYMLINK_NOFOLLOW) != 0) continue;
    e.name = name;
    e.path = folder / name;
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  return out;
}

std::string format_utc(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::int64_t days = seconds / 86400;
  const std::int64_t rest = seconds % 86400;
  // Days since 1970-01-01 to the civil date (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

std::optional<std::string> working_copy_commit(const fs::path& working_copy) {
  const Fd copy(::open(working_copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!copy.ok()) return std::nullopt;
  // A .git that is a file (a linked worktree) or a link has no HEAD kova reads.
  const Fd git(::openat(copy.get(), ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!git.ok()) return std::nullopt;
  const std::string head = read_trimmed(git.get(), "HEAD");
  if (head.size() < 5) return std::nullopt;
  if (head.rfind("ref: ", 0) == 0) {
    const std::string ref = head.substr(5);
    if (!followable_ref(ref)) return std::nullopt;
    const std::string loose = read_trimmed(git.get(), ref);
    if (is_hex_hash(loose)) return loose;
    return packed_ref(git.get(), ref);
  }
  if (is_hex_hash(head)) return head;
  return std::nullopt;
}

fw::Json storage_list() {
  fw::Json backups = fw::Json::array();
  for (const DirEntry& e : read_dir_entries(backups_dir())) {
    // A backup being downloaded: its part file, and the engine's own temporary name for it (the
    // engine writes a download to its target plus ".download" and renames it when complete).
    if (!S_ISREG(e.record.st_mode) || ends_with(e.name, ".part") || ends_with(e.name, ".part.download")) continue;
    backups.push_back({{"modified", format_utc(e.record.st_mtim.tv_sec)},
                       {"name", fw::utf8_lossy(e.name)},
                       {"size", static_cast<std::uint64_t>(e.record.st_size)}});
  }
  fw::Json repos = fw::Json::array();
  for (const DirEntry& e : read_dir_entries(repos_dir())) {
    if (!S_ISDIR(e.record.st_mode)) continue;
    const std::optional<std::string> commit = working_copy_commit(e.path);
    repos.push_back({{"commit", commit ? fw::Json(*commit) : fw::Json(nullptr)},
                     {"modified", format_utc(e.record.st_mtim.tv_sec)},
                     {"name", fw::utf8_lossy(e.name)}});
  }
  return {{"backups", std::move(backups)}, {"repos", std::move(repos)}, {"root", path_text(storage_dir())}};
}

fs::path make_storage_dir() {
  const fs::path folder = storage_dir();
  // One step at a time, so that the error is the system's own for the step that failed.
  fs::path step;
  for (const fs::path& part : folder) {
    step /= part;
    if (::mkdir(step.c_str(), 0777) == 0) continue;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(step.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw CommandError("Can't create " + path_text(folder) + ": " + platform::os_error_text(error));
  }
  return folder;
}

}  // namespace kova::storage
