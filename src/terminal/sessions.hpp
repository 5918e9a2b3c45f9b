#pragma once
// Terminal sessions: one shell in a pseudo terminal per terminal tab. The shell's output goes to
// the tab page's channel as raw byte messages (at most 16 KiB each, never text); the page's input
// is queued to a writer thread; a waiter notices the shell's end, ends what is left of its
// session, stops the writer (even one waiting for the terminal to take input) and lets the tab
// close.
//
// Sessions live in one process-wide map keyed by id (1, 2, ... drawn only on success). Locks:
// the input senders' lock may be held while the sessions' lock is taken, never the other way
// round; neither is held while a descriptor is read or written, a process is waited for, or a
// caller's function runs. Qt-free: the tab's channel is the framework's Channel interface, and
// the end of a shell is reported through a function the caller gives.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/invoke.hpp"

namespace kova::terminal {

// The reader pauses while this many bytes of its output are not yet taken by the page.
inline constexpr std::size_t kOutputWindow = 1024 * 1024;
inline constexpr std::size_t kReadChunk = 16 * 1024;
// Between the hang-up of a session's processes and the kill of those still there.
inline constexpr std::chrono::milliseconds kHangupGrace{300};

// Holds the id of the session that a terminal_start stored for its tab; 0 until then.
using SessionIdCell = std::shared_ptr<std::atomic<std::uint64_t>>;

struct StartRequest {
  std::string command_line;
  std::optional<std::string> directory;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::shared_ptr<fw::Channel> output;
  SessionIdCell id_cell;
  // Called once on the exit waiter's thread after the shell has ended and its session is gone,
  // with the value the cell held then.
  std::function<void(std::uint64_t cell_value)> on_exit;
};

// Cols and rows are each kept within 2..1000.
std::uint16_t clamp_size(std::uint16_t value);

// Starts the shell; answers its session id. Throws CommandError with the sentence:
// "Couldn't start <line>: <OS error>", or "Couldn't create the pseudo console (<OS error>)".
// A failed start leaves no descriptor, child, thread, map entry or used id behind.
std::uint64_t start_terminal(StartRequest request);

// Queues the bytes for the shell's input. An id without a running session does nothing.
void write_terminal_input(std::uint64_t id, std::string bytes);
void resize_terminal(std::uint64_t id, std::uint16_t cols, std::uint16_t rows);
// Ends the shell's whole session, background jobs included, on a thread of its own: returns at
// once. The session leaves the map when its waiter has seen the shell end.
void kill_terminal(std::uint64_t id);
// Ends every session and returns once every thread of every session has ended (bounded: after
// the grace the masters are closed and the readers woken).
void kill_all_terminals();

// For tests and the exit path: the shell's pid of a running session, the number of sessions in
// the map, and the number of session threads that have not ended.
std::optional<pid_t> terminal_pid(std::uint64_t id);
std::size_t terminal_count();
std::size_t live_terminal_threads();
// The id the next successful start will take.
std::uint64_t peek_next_session_id();

}  // namespace kova::terminal
