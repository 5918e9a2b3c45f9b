#pragma once
// The desktop's sound server (PulseAudio's native protocol, which PipeWire speaks too): the
// default output with its volume and mute, the playback streams on it, their levels, and setting
// volumes and mutes. One connection is kept open and reused; a connection that failed is
// replaced by the next call. A server is never started by us: without one every call fails.
//
// Levels come from small monitor streams (one per playback stream and one for the output) that
// are opened when levels are first asked for and closed again once nobody has asked for a while.
// Every call may come from any thread and waits a bounded time for the server.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kova::platform {

// The server's volume of a channel at 100 % (its unit: 0 is silent, above it is amplified).
inline constexpr std::uint32_t kSoundVolumeNorm = 0x10000U;

struct SoundOutput {
  std::uint32_t index = 0;
  std::string name;
  std::vector<std::uint32_t> volume;  // one per channel, in the server's units
  bool muted = false;
  float peak = 0;  // 0 to 1; 0 while no level is known
};

// A playback stream on the output.
struct SoundStream {
  std::uint32_t index = 0;
  std::optional<std::uint32_t> pid;   // the playing process on this machine, when the stream says
  std::string program_file;           // that process's program file (empty when it can't be read)
  std::string app_name;               // the stream's application name (may be empty)
  std::string role;                   // its media role ("music", "event", ... or empty)
  std::vector<std::uint32_t> volume;  // one per channel; empty when the stream has no volume
  bool muted = false;
  bool corked = false;  // paused by the program
  float peak = 0;
};

struct SoundSnapshot {
  SoundOutput output;
  std::vector<SoundStream> streams;  // the streams on the output, in the server's order
};

// What went wrong, for the caller to word.
struct SoundError : std::runtime_error {
  enum class Kind {
    Unreachable,  // no server, a lost connection, a server that does not answer in time
    NoOutput,     // the server has no default output
    Gone,         // the stream or output named no longer exists
    Failed,       // the server refused the request
  };
  SoundError(Kind k, const std::string& text) : std::runtime_error(text), kind(k) {}
  Kind kind;
};

class SoundServer {
 public:
  virtual ~SoundServer() = default;
  // The default output and its streams; with `levels`, their current levels too (and the level
  // monitors stay open for the next calls). Throws SoundError.
  virtual SoundSnapshot snapshot(bool levels) = 0;
  // Sets one output's or stream's channel volumes (as many as it has channels) or mute. Throws
  // SoundError.
  virtual void set_output_volume(std::uint32_t index, const std::vector<std::uint32_t>& volume) = 0;
  virtual void set_output_mute(std::uint32_t index, bool muted) = 0;
  virtual void set_stream_volume(std::uint32_t index, const std::vector<std::uint32_t>& volume) = 0;
  virtual void set_stream_mute(std::uint32_t index, bool muted) = 0;
};

struct SoundServerOptions {
  // The server's address as the sound server's clients write it ("unix:/run/.../native"); none:
  // the desktop's own (PULSE_SERVER, the client configuration, the user's runtime folder).
  std::optional<std::string> address;
  std::chrono::milliseconds timeout{2000};      // for connecting and for each request
  std::chrono::milliseconds idle_levels{3000};  // level monitors close after this long unasked
};

// A connection of its own (for tests and tools); its thread stops when it is destroyed.
std::unique_ptr<SoundServer> open_sound_server(SoundServerOptions options = {});

// The program's shared connection to the desktop's server, made on first use.
SoundServer& desktop_sound_server();
// Closes the shared connection and stops its thread (exit clean-up); later calls fail as
// unreachable.
void close_desktop_sound_server();

}  // namespace kova::platform
