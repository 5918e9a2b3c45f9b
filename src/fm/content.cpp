/*
 * Moves file contents between disk and caller in pieces of at most kPieceLimit bytes, and starts
 * plain files with the desktop's default program or with raised rights through a helper. Each
 * piece opens its file through a Descriptor, so the descriptor is closed on every exit, and
 * OsErrors are rethrown as CommandErrors with the same text. write_piece keeps an upload in order:
 * offset 0 empties the file, and any later piece must begin exactly at the file's current size.
 */
#include "fm/content.hpp"

#include <algorithm>

#include "core/command_error.hpp"
#include "fm/paths.hpp"
#include "platform/file_opener.hpp"
#include "platform/files.hpp"
#include "platform/programs.hpp"

namespace kova::fm {

using platform::EntryKind;
using platform::OsError;

namespace {

// Owns one descriptor. The destructor closes it without reporting, which covers exception paths;
// close() is for the success path, where a failed close must surface as an error.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { platform::close_quietly(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void close() {
    // fd_ is cleared before the checked close, so the destructor does not close the number again,
    // even when close_checked throws.
    const int fd = fd_;
    fd_ = -1;
    platform::close_checked(fd);
  }

 private:
  int fd_;
};

// Only tab and bytes 32 to 126 pass; an empty string passes too.
bool visible_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u <= 126);
  });
}

void require_plain_file(const std::string& path) {
  const auto r = platform::try_path_record(path, true);
  if (!r || r->kind != EntryKind::File) throw CommandError("Not a file.");
}

}  // namespace

fw::Bytes read_piece(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  try {
    Descriptor fd(platform::open_regular_file(path, false, false));
    // The buffer is capped, not the request: a length of 20 MiB allocates 8 MiB.
    fw::Bytes bytes(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPieceLimit)));
    // Trimmed to the count read_at returns, so a piece near the end of the file comes back
    // shorter.
    bytes.resize(platform::read_at(fd.get(), bytes.data(), bytes.size(), offset));
    return bytes;
  } catch (const OsError& e) {
    throw CommandError(e.what());
  }
}

void write_piece(const fw::Bytes* body, const std::optional<std::string>& x_path,
                 const std::optional<std::string>& x_offset) {
  if (!body) throw CommandError("No bytes.");
  if (body->size() > kPieceLimit) throw CommandError("Too big a piece.");
  if (!x_path || !visible_ascii(*x_path)) throw CommandError("No path.");
  const std::string path = percent_decode(*x_path);
  std::uint64_t offset = 0;
  if (x_offset) {
    // A garbled offset must never cut a half-sent file: it is out of order, not a first piece.
    const auto parsed = parse_offset(*x_offset);
    if (!parsed) throw CommandError("Out of order.");
    offset = *parsed;
  }
  try {
    Descriptor fd(platform::open_regular_file(path, true, offset == 0));
    if (offset == 0) {
      platform::truncate_descriptor(fd.get(), 0);
    } else if (platform::descriptor_record(fd.get()).size != offset) {
      throw CommandError("Out of order.");
    }
    platform::write_at(fd.get(), body->data(), body->size(), offset);
    // Closed explicitly so that a failing close is reported as an error instead of being dropped
    // by the destructor.
    fd.close();
  } catch (const OsError& e) {
    throw CommandError(e.what());
  }
}

void open_file(const std::string& path) {
  refuse_nul(path);
  require_plain_file(path);
  std::string absolute;
  try {
    absolute = platform::absolute_path(path);
  } catch (const OsError& e) {
    throw CommandError(e.what());
  }
  if (const auto error = platform::open_file_with_default_program(absolute)) throw CommandError(*error);
}

void run_as_admin(const std::string& path, const std::string& helper) {
  refuse_nul(path);
  require_plain_file(path);
  std::string file;
  try {
    file = platform::absolute_path(path);
  } catch (const OsError& e) {
    throw CommandError(e.what());
  }
  // A file with no parent path is started in /.
  const std::string folder = parent_path(file).value_or("/");
  const platform::ElevatedStart start = platform::start_elevated(helper, file, folder);
  // Refused gets its own sentence; Failed leaves the switch and reports the system's code.
  switch (start.outcome) {
    case platform::ElevatedStart::Outcome::Started:
      return;
    case platform::ElevatedStart::Outcome::Refused:
      throw CommandError("Not started: cancelled at the prompt, or not allowed.");
    case platform::ElevatedStart::Outcome::Failed:
      break;
  }
  throw CommandError("The system couldn't start it (error " + std::to_string(start.code) + ").");
}

}  // namespace kova::fm
