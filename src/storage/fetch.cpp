/*
 * Checks a page's request for a storage copy, tracks each fetch from pending through downloading
 * to finishing, and puts a completed download in place. add_pending refuses a fetch that shares a
 * url or a written file with any other; watch_start answers one whose download never starts;
 * start_download moves it into the downloads table; end_download answers a failure at once or
 * hands a success to a finishing thread, which renames a backup into place or unpacks a repository
 * archive and swaps it in. Every answer goes through the fetch's ReplyChannel sender. Locks are
 * taken clean, then pending, then downloads.
 */
#include "storage/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>

#include "core/command_error.hpp"
#include "downloads/download_names.hpp"
#include "fm/archive.hpp"
#include "fm/transfer.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "storage/storage.hpp"

namespace kova::storage {

namespace fs = std::filesystem;

namespace {

// Together with parse_fetch_request's ban on a leading dot, this keeps a name to one path
// component: no slash, and never "." or "..".
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::string string_field(const fw::Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts any JSON number: zero, negatives and NaN give none, a fraction is floored (1.9 becomes
// 1, while 0.5 becomes 0 and so none), and an unsigned or signed integer is taken as it stands.
std::optional<std::uint64_t> modified_field(const fw::Json& object) {
  const auto it = object.find("modifiedMs");
  if (it == object.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const std::uint64_t v = it->get<std::uint64_t>();
    return v > 0 ? std::optional<std::uint64_t>(v) : std::nullopt;
  }
  if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    return v > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
  }
  const double v = it->get<double>();
  if (!(v > 0)) return std::nullopt;  // also NaN
  // The literal rounds to 2^64 as a double; converting a value that large to uint64_t is
  // undefined, so it is clamped to the maximum instead.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  const auto whole = static_cast<std::uint64_t>(std::floor(v));
  return whole > 0 ? std::optional<std::uint64_t>(whole) : std::nullopt;
}

std::string text_of(const fs::path& path) { return path.string(); }

// Makes the folder and its parents one step at a time; the system's error text on failure.
std::optional<std::string> make_folders(const fs::path& folder) {
  // Each prefix of the path is made in turn (0777, narrowed by the umask); EEXIST passes only when
  // stat, which follows links, finds a folder, so a file standing in the way is reported.
  fs::path step;
  for (const fs::path& part : folder) {
    step /= part;
    if (::mkdir(step.c_str(), 0777) == 0) continue;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(step.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return platform::os_error_text(error);
  }
  return std::nullopt;
}

// Cleanup only: any exception is swallowed so that a leftover can't replace the result being
// reported.
void remove_tree_quietly(const fs::path& path) {
  try {
    fm::remove_tree(path.string());
  } catch (const std::exception&) {
  }
}

void remove_file_quietly(const fs::path& path) { ::unlink(path.c_str()); }

bool is_real_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The engine's name for the part file while it writes it.
fs::path in_progress_path(const fs::path& part) {
  return part.parent_path() / downloads::in_progress_name(part.filename().native());
}

// Every path a fetch writes or replaces: its part file under both of the engine's names, its
// final place, and for a repository its unpack folder and the place of the copy it sets aside.
std::vector<fs::path> files_of(const FetchRequest& request) {
  // Paths are compared exactly, so these must come from the same functions that build the paths
  // when writing.
  const fs::path part = part_path(request);
  std::vector<fs::path> files = {part, in_progress_path(part), final_path(request)};
  if (request.kind == "repo") {
    files.push_back(incoming_dir() / (request.name + ".unpacked"));
    files.push_back(repos_dir() / ".kova-old" / request.name);
  }
  return files;
}

// Whether two fetches would write one file: the same kind and name, or a backup named after
// another's part file ("a.part" and "a").
bool share_files(const FetchRequest& a, const FetchRequest& b) {
  const std::vector<fs::path> theirs = files_of(b);
  for (const fs::path& file : files_of(a))
    for (const fs::path& other : theirs)
      if (file == other) return true;
  return false;
}

// The part is renamed over any earlier backup of the name; on failure it is removed, so no part
// file lingers. A failure to set the time is reported even though the copy is already in place.
std::optional<std::string> finish_backup(const FetchRequest& request, const fs::path& part) {
  const fs::path target = backups_dir() / request.name;
  if (::rename(part.c_str(), target.c_str()) != 0) {
    const int error = errno;
    remove_file_quietly(part);
    return "Can't save " + text_of(target) +
           " (open in another program, or mounted?): " + platform::os_error_text(error);
  }
  if (request.modified_ms) {
    // O_NOFOLLOW: if a link now stands under the name, the open fails instead of changing the file
    // it points at.
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "Can't set its time: " + platform::os_error_text(errno);
    const std::uint64_t ms = *request.modified_ms;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    const std::uint64_t max_seconds = static_cast<std::uint64_t>(std::numeric_limits<time_t>::max());
    // Example: 1700000000123 ms gives 1700000000 s and 123000000 ns; the access time is left as it
    // is through UTIME_OMIT.
    times[1].tv_sec = static_cast<time_t>(std::min<std::uint64_t>(ms / 1000, max_seconds));
    times[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    const int result = ::futimens(fd, times);
    const int error = errno;
    ::close(fd);
    if (result != 0) return "Can't set its time: " + platform::os_error_text(error);
  }
  return std::nullopt;
}

std::optional<std::string> unpack_and_swap(const FetchRequest& request, const fs::path& part,
                                           const fs::path& unpacked) {
  // An unpack folder left by an earlier run is removed first, so the archive lands in an empty
  // folder.
  remove_tree_quietly(unpacked);
  if (auto error = make_folders(unpacked)) return error;
  try {
    fm::unpack_gzip_tar(part.string(), unpacked.string());
  } catch (const CommandError& e) {
    return std::string(e.what());
  }
  // The repository must be a real folder at the top: a link of that name would carry the
  // working copy, and a later replacement's removal, outside the storage folder.
  const fs::path candidate = unpacked / request.name;
  // The .git entry is checked with lstat, so an entry of any kind under that name counts.
  if (!is_real_folder(candidate) || !exists_no_follow(candidate / ".git")) return "The archive holds no repo.";
  // The swap goes through open folders, so a folder of the user's own that lacks write permission
  // (a read-only top folder) still changes parent.
  try {
    const platform::Folder repos = platform::Folder::open(repos_dir().string());
    const platform::Folder staging = platform::Folder::open(unpacked.string());
    std::optional<platform::Folder> olds;
    // An existing copy moves to .kova-old under its name, after any copy set aside earlier is
    // removed; Replace::Never keeps the move from overwriting whatever is there.
    if (repos.try_entry(request.name)) {
      if (auto error = make_folders(repos_dir() / ".kova-old")) return error;
      olds.emplace(repos.child(".kova-old"));
      remove_tree_quietly(repos_dir() / ".kova-old" / request.name);
      try {
        fm::move_entry(repos, request.name, *olds, request.name, platform::Replace::Never);
      } catch (const platform::OsError& e) {
        return "Can't move the old copy aside (open in another program?): " + std::string(e.what());
      }
    }
    try {
      fm::move_entry(staging, request.name, repos, request.name, platform::Replace::Never);
    } catch (const platform::OsError& e) {
      // The new copy didn't move in, so the old one is moved back; if that fails too, it stays in
      // .kova-old and the first error is reported.
      if (olds) {
        try {
          fm::move_entry(*olds, request.name, repos, request.name, platform::Replace::Never);
        } catch (const platform::OsError&) {
        }
      }
      return std::string(e.what());
    }
  } catch (const platform::OsError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> finish_repo(const FetchRequest& request, const fs::path& part) {
  // The unpack folder and the archive are removed whatever the outcome, so only the swapped-in
  // copy stays.
  const fs::path unpacked = incoming_dir() / (request.name + ".unpacked");
  std::optional<std::string> result = unpack_and_swap(request, part, unpacked);
  remove_tree_quietly(unpacked);
  remove_file_quietly(part);
  return result;
}

}  // namespace

FetchRequest parse_fetch_request(const fw::Json& value, const std::string& portal_domain) {
  if (!value.is_object()) throw CommandError("Unknown copy.");
  FetchRequest request{.kind = string_field(value, "kind"),
                       .name = string_field(value, "name"),
                       .url = string_field(value, "url"),
                       .modified_ms = modified_field(value)};
  if (request.kind != "repo" && request.kind != "backup") throw CommandError("Unknown copy.");
  bool name_ok = !request.name.empty() && request.name.front() != '.';
  for (char c : request.name) name_ok = name_ok && is_name_char(c);
  if (!name_ok) throw CommandError("Not a file name.");
  // The slash after the domain keeps a longer host name that merely begins with portal_domain from
  // matching.
  const std::string prefix = "https://" + portal_domain + "/";
  if (request.url.compare(0, prefix.size(), prefix) != 0 || request.url.size() < prefix.size())
    throw CommandError("Only kova's own files.");
  return request;
}

// Follows the RFC 3986 removal of dot segments, consuming the front of in one rule at a time.
// Example: "/a/b/../c" appends "/a" and "/b", then "/../c" becomes "/c" and drops "/b", and "/c"
// is appended, giving "/a/c".
std::string remove_dot_segments(std::string_view path) {
  std::string in(path);
  std::string out;
  const auto drop_last_segment = [&out] {
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.erase(0, 3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // A segment is taken with its leading slash: the search starts past it, and input without a
      // further slash is taken whole.
      const auto next = in.find('/', in.front() == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

fs::path part_path(const FetchRequest& request) {
  return request.kind == "backup" ? backups_dir() / (request.name + ".part")
                                  : incoming_dir() / (request.name + ".tar.gz.part");
}

fs::path final_path(const FetchRequest& request) {
  return request.kind == "backup" ? backups_dir() / request.name : repos_dir() / request.name;
}

std::optional<std::string> finish_storage_download(const FetchRequest& request, const fs::path& part) {
  // Any kind other than "backup" takes the repository path; parse_fetch_request admits only these
  // two.
  return request.kind == "backup" ? finish_backup(request, part) : finish_repo(request, part);
}

// --- the reply channel ---

struct ReplyChannel::State {
  std::mutex mutex;
  std::condition_variable changed;
  // Empty until the first send; then nullopt for success, or the error sentence.
  std::optional<std::optional<std::string>> reply;
  // Live senders; zero with no reply means the channel is closed.
  int senders = 0;
};

ReplyChannel::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}
// The moved-from sender keeps a null state, so its destructor and send do nothing and the count
// stays right.
ReplyChannel::Sender::Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
ReplyChannel::Sender& ReplyChannel::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    // The old state goes to a temporary whose destructor releases it, decrementing that state's
    // count and waking its waiter.
    Sender gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}
ReplyChannel::Sender::~Sender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->senders;
  state_->changed.notify_all();
}
void ReplyChannel::Sender::send(std::optional<std::string> error) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Only the first send counts; later ones just wake the waiter.
  if (!state_->reply) state_->reply = std::move(error);
  state_->changed.notify_all();
}

ReplyChannel::ReplyChannel() : state_(std::make_shared<State>()) {}
ReplyChannel::Sender ReplyChannel::sender() { return Sender(state_); }

void ReplyChannel::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->reply || state_->senders == 0; }))
    throw CommandError("The download took too long.");
  if (!state_->reply) throw CommandError("Stopped.");
  if (*state_->reply) throw CommandError(**state_->reply);
}

// --- the fetches ---

Fetches::Fetches(std::chrono::milliseconds start_timeout) : start_timeout_(start_timeout) {}

// Threads capture this, so they must all be done before the members are destroyed.
Fetches::~Fetches() { join_threads(); }

void Fetches::join_threads() {
  std::unique_lock lock(threads_mutex_);
  // stopping_ cuts every watchdog's wait short; a watchdog woken this way still answers its fetch
  // if that fetch is pending.
  stopping_ = true;
  stop_.notify_all();
  threads_done_.wait(lock, [&] { return threads_ == 0; });
  stopping_ = false;
}

void Fetches::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(threads_mutex_);
    // Counted before the thread exists, so join_threads can't return while the thread is about to
    // run.
    ++threads_;
  }
  std::thread([this, work = std::move(work)] {
    work();
    std::lock_guard lock(threads_mutex_);
    --threads_;
    threads_done_.notify_all();
  }).detach();
}

std::uint64_t Fetches::add_pending(const FetchRequest& asked, const std::string& key, ReplyChannel::Sender sender) {
  // Urls are compared as the engine writes them.
  FetchRequest request = asked;
  request.url = key;
  // Every call takes a fresh number, rejected ones included; drop_pending and the watchdog use it
  // to tell this fetch from a later one under the same key.
  const std::uint64_t seq = sequence_.fetch_add(1);
  const auto same = [&](const FetchRequest& other) { return other.url == request.url || share_files(other, request); };
  std::lock_guard pending_lock(pending_mutex_);
  if (pending_.count(key)) throw CommandError("Already downloading.");
  for (const auto& [url, entry] : pending_)
    if (same(entry.request)) throw CommandError("Already downloading.");
  {
    std::lock_guard downloads_lock(downloads_mutex_);
    for (const auto& [id, entry] : downloads_)
      if (same(entry.request)) throw CommandError("Already downloading.");
    for (const FetchRequest& other : finishing_)
      if (share_files(other, request)) throw CommandError("Already downloading.");
  }
  pending_.emplace(key, Pending{request, std::move(sender), seq});
  return seq;
}

void Fetches::drop_pending(const std::string& key, std::uint64_t seq) {
  std::lock_guard lock(pending_mutex_);
  const auto it = pending_.find(key);
  // A stale drop, after the key was reused by a newer fetch, leaves that newer fetch alone.
  if (it != pending_.end() && it->second.seq == seq) pending_.erase(it);
}

void Fetches::watch_start(const std::string& key, std::uint64_t seq) {
  spawn([this, key, seq] {
    {
      std::unique_lock lock(threads_mutex_);
      stop_.wait_for(lock, start_timeout_, [&] { return stopping_; });
    }
    std::lock_guard lock(pending_mutex_);
    const auto it = pending_.find(key);
    if (it == pending_.end() || it->second.seq != seq) return;
    Pending entry = std::move(it->second);
    pending_.erase(it);
    entry.sender.send("The download didn't start.");
  });
}

std::optional<fs::path> Fetches::start_download(const std::string& url, std::uint64_t id) {
  // clean_mutex_ is held from making the staging folder until the fetch is in downloads_, so
  // clean_incoming can't remove the folder in between.
  std::lock_guard clean_lock(clean_mutex_);
  std::lock_guard pending_lock(pending_mutex_);
  const auto it = pending_.find(url);
  if (it == pending_.end()) return std::nullopt;
  const fs::path part = part_path(it->second.request);
  const fs::path folder = part.parent_path();
  if (const auto error = make_folders(folder)) {
    Pending entry = std::move(it->second);
    pending_.erase(it);
    entry.sender.send("Can't create " + text_of(folder) + ": " + *error);
    return std::nullopt;
  }
  // What an earlier run left under the part file's names goes: the engine writes the download
  // under its in-progress name, through a link that has it, and renames it over the part file.
  remove_file_quietly(part);
  remove_file_quietly(in_progress_path(part));
  {
    // Registered before it leaves the pending fetches: a repository fetch is always in one
    // table or counted as finishing, so the staging folder is never cleaned under it.
    std::lock_guard downloads_lock(downloads_mutex_);
    downloads_.emplace(id, Download{std::move(it->second.request), std::move(it->second.sender), part});
  }
  pending_.erase(it);
  return part;
}

std::optional<fs::path> Fetches::download_path(std::uint64_t id) {
  std::lock_guard lock(downloads_mutex_);
  const auto it = downloads_.find(id);
  if (it == downloads_.end()) return std::nullopt;
  return final_path(it->second.request);
}

void Fetches::end_download(std::uint64_t id, bool ok, const std::string& error, Report report) {
  std::optional<Download> entry;
  {
    std::lock_guard lock(downloads_mutex_);
    const auto it = downloads_.find(id);
    if (it == downloads_.end()) return;
    entry.emplace(std::move(it->second));
    downloads_.erase(it);
    // Counted as finishing before it leaves the table, under its lock.
    if (ok) {
      finishing_count_.fetch_add(1);
      finishing_.push_back(entry->request);
    }
  }
  if (ok) {
    // std::function needs a copyable callable and Download holds a move-only Sender, so the entry
    // travels in a shared_ptr.
    auto shared = std::make_shared<Download>(std::move(*entry));
    spawn(
        [this, shared, report = std::move(report)]() mutable { finish_thread(std::move(*shared), std::move(report)); });
    return;
  }
  // A failed download is answered at once with the given error, after its part file is removed and
  // the staging folder is cleaned if nothing else needs it.
  remove_file_quietly(entry->part);
  clean_incoming();
  entry->sender.send(error);
}

void Fetches::finish_thread(Download entry, Report report) {
  std::optional<std::string> result;
  try {
    result = finish_storage_download(entry.request, entry.part);
  } catch (const std::exception& e) {
    result = std::string(e.what());
  }
  {
    std::lock_guard lock(downloads_mutex_);
    for (auto it = finishing_.begin(); it != finishing_.end(); ++it) {
      // At most one entry matches, since add_pending refuses a second fetch of the same kind and
      // name while one is finishing.
      if (it->kind == entry.request.kind && it->name == entry.request.name) {
        finishing_.erase(it);
        break;
      }
    }
    finishing_count_.fetch_sub(1);
  }
  clean_incoming();
  if (report) report(!result.has_value());
  entry.sender.send(std::move(result));
}

void Fetches::clean_incoming() {
  // Held throughout, so start_download can't make the staging folder and register a repository
  // fetch between the checks and the removal.
  std::lock_guard clean_lock(clean_mutex_);
  {
    std::lock_guard lock(pending_mutex_);
    for (const auto& [url, entry] : pending_)
      if (entry.request.kind == "repo") return;
  }
  {
    std::lock_guard lock(downloads_mutex_);
    for (const auto& [id, entry] : downloads_)
      if (entry.request.kind == "repo") return;
  }
  // Any finishing fetch, a backup included, keeps the folder; end_download counts a fetch before
  // it leaves downloads_, so a repository fetch can't slip between the two checks.
  if (finishing_count_.load() != 0) return;
  remove_tree_quietly(incoming_dir());
}

}  // namespace kova::storage
