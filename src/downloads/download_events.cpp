/*
 * Builds what the page hears about a download, and remembers where finished downloads went.
 * download_detail makes the event's JSON object, and download_event_script wraps its compact dump
 * in a dispatchEvent call. A map guarded by one mutex holds finished paths by id, so any thread
 * can record or look them up. path_text turns a path's native bytes into UTF-8 text.
 */
#include "downloads/download_events.hpp"

#include <map>
#include <mutex>

#include "core/text.hpp"

namespace kova::downloads {

namespace {

struct FinishedDownloads {
  std::mutex mutex;
  std::map<std::uint64_t, std::filesystem::path> paths;
};

FinishedDownloads& finished() {
  // Allocated once and never freed, so no destructor runs at exit and late callers still find the
  // table.
  static auto* table = new FinishedDownloads;  // lives as long as the process
  return *table;
}

// The JSON writer leaves U+2028 and U+2029 as they are: valid JSON, but a line end to script
// engines before ES2019. Written as escapes they mean the same to every engine.
std::string escape_line_separators(std::string json) {
  static constexpr std::string_view kSeparators[] = {"\xE2\x80\xA8", "\xE2\x80\xA9"};
  static constexpr std::string_view kEscapes[] = {"\\u2028", "\\u2029"};
  for (int i = 0; i < 2; ++i) {
    // Searching resumes past the six-byte escape rather than the three replaced bytes: a separator
    // at 10 becomes bytes 10..15, and the next search starts at 16.
    for (std::size_t at = json.find(kSeparators[i]); at != std::string::npos;
         at = json.find(kSeparators[i], at + kEscapes[i].size()))
      json.replace(at, kSeparators[i].size(), kEscapes[i]);
  }
  return json;
}

}  // namespace

fw::Json download_detail(std::uint64_t id, const std::string& name, std::int64_t received, std::int64_t total,
                         std::string_view state, bool openable) {
  fw::Json detail = fw::Json::object();
  detail["folder"] = openable;
  detail["id"] = id;
  detail["name"] = name;
  detail["openable"] = openable;
  detail["received"] = received;
  detail["state"] = std::string(state);
  // A size of 0 or less counts as unknown: -1 gives null, 1024 stays 1024.
  detail["total"] = total > 0 ? fw::Json(total) : fw::Json(nullptr);
  return detail;
}

std::string download_event_script(const fw::Json& detail) {
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
  const std::string json = detail.dump(-1, ' ', false, fw::Json::error_handler_t::replace);
  return "window.dispatchEvent(new CustomEvent('kova:download', { detail: " + escape_line_separators(json) + " }))";
}

void record_finished_download(std::uint64_t id, const std::filesystem::path& path) {
  auto& table = finished();
  std::lock_guard lock(table.mutex);
  // A second record for the same id overwrites the first.
  table.paths[id] = path;
}

std::optional<std::filesystem::path> finished_download(std::uint64_t id) {
  auto& table = finished();
  std::lock_guard lock(table.mutex);
  const auto it = table.paths.find(id);
  if (it == table.paths.end()) return std::nullopt;
  return it->second;
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const text::Scalar s = text::decode_utf8(bytes, at);
    text::append_utf8(out, s.valid ? s.value : U'\uFFFD');
    at += s.length;
  }
  return out;
}

}  // namespace kova::downloads
