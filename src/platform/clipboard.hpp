#pragma once
// Reading the desktop session's clipboard (the CLIPBOARD selection) without the toolkit: a
// private connection and window ask the owner for one format and wait for its answer a bounded
// time. X has no clipboard lock, so an owner that does not answer in time is reported as busy
// instead of blocking the caller. Any thread; nothing is shared with the toolkit's connection.
#include <chrono>
#include <string>
#include <string_view>

namespace kova::platform {

struct ClipboardData {
  enum class Status {
    Data,       // bytes holds what the owner sent (possibly nothing)
    None,       // no owner, or the owner has no such format
    Busy,       // the owner did not answer in time
    NoDisplay,  // the display server can't be reached
  };
  Status status = Status::None;
  std::string bytes;
  std::string detail;  // for NoDisplay
};

// Asks the clipboard's owner for `format` (an atom name such as "UTF8_STRING" or "text/uri-list")
// and waits up to `timeout` for the answer (for each piece of a transfer in pieces).
ClipboardData read_clipboard(std::string_view format, std::chrono::milliseconds timeout);

}  // namespace kova::platform
