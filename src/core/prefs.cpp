/*
 * Reads and writes the preferences object kept as one JSON file in a data folder. Every getter
 * calls read(), which reads the whole file anew and falls back to an empty object when there is no
 * folder, the file can't be read, or its text is not one JSON object within the nesting bound.
 * set() makes the folder first, then holds one process-wide lock while it reads the current
 * object, changes one key and hands the compact text to replace_file_atomically.
 */
#include "core/prefs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "context/app_context.hpp"
#include "core/atomic_file.hpp"
#include "core/command_error.hpp"
#include "core/loopback.hpp"
#include "platform/folders.hpp"

namespace kova {

namespace fs = std::filesystem;

namespace {

// Deeper nesting than this is taken for a damaged file: it could not be written back safely.
constexpr int kMaxDepth = 128;

// Serialises writers, from reading the object to renaming the new file into place.
std::mutex& write_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  // Reads until read() gives 0; a read cut short by a signal (EINTR) is tried again, and any other
  // error closes the descriptor and gives none, which reads as the defaults.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

// True when arrays and objects nest no deeper than kMaxDepth (brackets inside strings aside).
bool nesting_within_limit(std::string_view text) {
  // A count of open brackets; a stray closing one takes it below zero with no verdict here,
  // leaving such text for the parser to refuse. With kMaxDepth at 128, the 129th nested '[' fails.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Exactly one JSON object, white space around it allowed; anything else is none. The parser
// also refuses text that is not UTF-8; a byte-order mark is not white space.
std::optional<fw::Json> parse_object(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || !nesting_within_limit(text)) return std::nullopt;
  fw::Json value = fw::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::string compact_text(const fw::Json& object) {
  try {
    // The writer's error becomes a CommandError with its text, which set() passes on to its
    // caller.
    return object.dump();
  } catch (const fw::Json::exception& e) {
    throw CommandError(e.what());
  }
}

std::optional<std::string> string_of(const fw::Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_of(const fw::Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

const Prefs& Prefs::program() {
  static const Prefs store(platform::app_data_folder(kIdentifier));
  return store;
}

std::optional<fs::path> Prefs::path() const {
  if (!folder_) return std::nullopt;
  return *folder_ / kPreferencesFile;
}

fw::Json Prefs::read() const {
  const auto file = path();
  if (!file) return fw::Json::object();
  const auto text = read_whole_file(*file);
  if (!text) return fw::Json::object();
  return parse_object(*text).value_or(fw::Json::object());
}

std::optional<std::string> Prefs::string(std::string_view key) const { return string_of(read(), key); }

bool Prefs::share_with_browser() const { return bool_of(read(), pref_key::kShareWithBrowser).value_or(false); }

bool Prefs::close_to_tray() const {
  const fw::Json object = read();
  // An explicit closeToTray boolean wins; a missing or non-boolean one follows shareWithBrowser.
  // Example: {"shareWithBrowser":true} reads true.
  if (const auto on = bool_of(object, pref_key::kCloseToTray)) return *on;
  return bool_of(object, pref_key::kShareWithBrowser).value_or(false);
}

std::optional<std::string> Prefs::previous_proxy_script() const { return string(pref_key::kPreviousProxyScript); }
std::optional<std::string> Prefs::preferred_node() const { return string(pref_key::kPreferredNode); }
std::optional<std::string> Prefs::primary_node() const { return string(pref_key::kPrimaryNode); }

std::vector<std::string> Prefs::known_nodes() const {
  const fw::Json object = read();
  const auto it = object.find(pref_key::kKnownNodes);
  std::vector<std::string> nodes;
  if (it == object.end() || !it->is_array()) return nodes;
  // Elements of other types are skipped: ["a",1,"b"] gives a and b.
  for (const fw::Json& element : *it)
    if (element.is_string()) nodes.push_back(element.get<std::string>());
  return nodes;
}

void Prefs::set(std::string_view key, const fw::Json& value) const {
  const auto file = path();
  // Checked before any folder is made, so a store without a folder writes nothing.
  if (!file) throw CommandError("No app folder");
  try {
    platform::ensure_private_folder(*folder_);
  } catch (const std::system_error& e) {
    throw CommandError(platform::os_error_sentence(e));
  }
  // Held across read and replace, so two threads setting different keys can't write back an object
  // that lacks the other's key.
  const std::lock_guard hold(write_lock());
  fw::Json object = read();
  // An existing key is overwritten and every other key kept; set_text with none stores JSON null
  // here, which string() reads as none.
  object[std::string(key)] = value;
  replace_file_atomically(*file, compact_text(object));
}

void Prefs::set_text(std::string_view key, const std::optional<std::string>& text) const {
  set(key, text ? fw::Json(*text) : fw::Json(nullptr));
}

bool get_close_to_tray(const Prefs& prefs) { return prefs.close_to_tray(); }

bool set_close_to_tray(const Prefs& prefs, bool enabled) {
  prefs.set_close_to_tray(enabled);
  // Reached only when the store was written; a failed write throws first.
  return enabled;
}

}  // namespace kova
