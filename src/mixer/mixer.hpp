#pragma once
// The audio mixer (Qt-free): the output's and each program's volume, mute and level, read from
// the desktop's sound server and set on it. A program is every playback stream of one program
// file; streams that play event sounds form "System sounds", listed last. Volumes go out as 0 to 1
// (100 % and more read 1) and come in as 0 to 1, keeping each stream's balance between channels.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.hpp"
#include "platform/sound.hpp"

namespace kova::mixer {

inline constexpr const char* kAppGone = "That app stopped playing.";
inline constexpr const char* kSystemId = "system";
inline constexpr const char* kSystemName = "System sounds";

// The louder channel as 0 to 1 (above 100 % reads 1); 1 for a stream without a volume.
float channels_volume(const std::vector<std::uint32_t>& channels);
// The channels scaled so that the loudest reads `volume` (clamped to 0 to 1), their ratios kept;
// channels all at zero all become `volume`.
std::vector<std::uint32_t> scaled_channels(const std::vector<std::uint32_t>& channels, float volume);

// One program: the streams of one id, in the server's order.
struct AppGroup {
  std::string id;    // the program file, "pid:" + the process id when it can't be read, or "system"
  std::string name;  // from the group's first stream
  std::vector<const platform::SoundStream*> streams;  // never empty
  bool active = false;                                // some stream is not paused
};

// The streams grouped by program and sorted: by name without regard to case, equal names in the
// order first met, "System sounds" last. The groups point into `streams`.
std::vector<AppGroup> group_streams(const std::vector<platform::SoundStream>& streams);

// The answer of mixer_state for a snapshot: {apps, muted, peak, volume}.
fw::Json mixer_state_json(const platform::SoundSnapshot& snapshot);

// The commands' bodies; they throw CommandError with the sentence for the page.
fw::Json mixer_state(platform::SoundServer& server);
void mixer_set(platform::SoundServer& server, const std::optional<std::string>& id, std::optional<float> volume,
               std::optional<bool> muted);

}  // namespace kova::mixer
