#pragma once
// What the downloads component says to a portal page, and what it remembers of finished
// downloads: the detail of the 'kova:download' event, the script that dispatches it, and the
// record of finished downloads' paths. Qt-free.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.hpp"

namespace kova::downloads {

// The states a download reports.
inline constexpr std::string_view kProgressing = "progressing";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kCompleted = "completed";

// The detail of 'kova:download': {folder, id, name, openable, received, state, total}. total is
// null unless it is above 0; openable (and folder, always the same) says whether the page can
// open the file: true only for a completed download whose path was recorded.
fw::Json download_detail(std::uint64_t id, const std::string& name, std::int64_t received, std::int64_t total,
                         std::string_view state, bool openable);

// The script that dispatches the event with that detail in a page:
//   window.dispatchEvent(new CustomEvent('kova:download', { detail: <JSON> }))
// The JSON is compact; U+2028 and U+2029, which older script engines refuse inside a string
// literal, are written as escapes.
std::string download_event_script(const fw::Json& detail);

// Every finished download's file path by id, for the whole run (any thread).
void record_finished_download(std::uint64_t id, const std::filesystem::path& path);
std::optional<std::filesystem::path> finished_download(std::uint64_t id);

// The text of a path as pages get it: UTF-8, with ill-formed sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace kova::downloads
