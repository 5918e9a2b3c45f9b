// The audio mixer's logic over the sound server: grouping, order, the 0-to-1 scale, the answers
// and the sentences.
#include "mixer/mixer.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/command_error.hpp"
#include "core/text.hpp"

namespace kova::mixer {

namespace {

using platform::SoundError;
using platform::SoundStream;

// Lower-cased by Unicode's simple case mapping, whatever the program's own locale.
std::string lower_text(std::string_view text) {
  // Created once, on first use. If C.UTF-8 is unavailable, newlocale yields null and only A to Z
  // are lowered.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // decode_utf8 reports the scalar's byte length, which advances the position.
    const text::Scalar s = text::decode_utf8(text, at);
    char32_t c = s.value;
    if (utf8) {
      c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
    } else if (c >= U'A' && c <= U'Z') {
      c += U'a' - U'A';
    }
    text::append_utf8(out, c);
    at += s.length;
  }
  return out;
}

// Text counts only when it is valid UTF-8 and not blank after trimming.
bool usable_text(const std::string& text) { return text::is_valid_utf8(text) && !text::trim_white_space(text).empty(); }

// A stream without a pid shows as 0.
std::string pid_text(const SoundStream& stream) { return std::to_string(stream.pid.value_or(0)); }

// The id and name of a stream's program.
std::pair<std::string, std::string> program_of(const SoundStream& stream) {
  // Event-sound streams all join the one system group, whatever program plays them.
  if (stream.role == "event") return {kSystemId, kSystemName};
  const bool has_file = !stream.program_file.empty() && text::is_valid_utf8(stream.program_file);
  // A program file that is not valid UTF-8 is not used; the id falls back to the pid, so streams
  // of one process still group together.
  std::string id = has_file ? stream.program_file : "pid:" + pid_text(stream);
  if (usable_text(stream.app_name)) return {std::move(id), stream.app_name};
  if (has_file) {
    // For example, file "/usr/bin/foo" with a blank app_name names the group "foo". With no usable
    // file name, the name is "App " plus the pid.
    std::string file = std::filesystem::path(stream.program_file).filename().string();
    if (!file.empty()) return {std::move(id), std::move(file)};
  }
  return {std::move(id), "App " + pid_text(stream)};
}

bool group_less(const AppGroup& a, const AppGroup& b) {
  const bool a_system = a.id == kSystemId;
  const bool b_system = b.id == kSystemId;
  // System groups sort after all others, and two system groups compare equal.
  if (a_system != b_system) return b_system;
  if (a_system) return false;
  // Both names are case-folded first, so "beta" and "Alpha" order as Alpha, beta.
  return lower_text(a.name) < lower_text(b.name);  // std::string compares bytes as unsigned
}

// A float as the page gets it: widened, and null when not finite.
fw::Json number(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

float clamp_volume(float volume) {
  // NaN is caught first because std::clamp returns NaN unchanged: both of its comparisons are
  // false.
  if (std::isnan(volume)) return 0;
  return std::clamp(volume, 0.0F, 1.0F);
}

// The sentence for a failure of the sound server.
[[noreturn]] void fail(const SoundError& e) {
  // Unreachable and NoOutput mean there is no output at all. Gone and Failed fall through to the
  // refusal sentence.
  switch (e.kind) {
    case SoundError::Kind::Unreachable:
    case SoundError::Kind::NoOutput:
      throw CommandError(std::string("No sound output: ") + e.what() + ".");
    case SoundError::Kind::Gone:
    case SoundError::Kind::Failed:
      break;
  }
  throw CommandError(std::string("The sound server refused the change: ") + e.what() + ".");
}

platform::SoundSnapshot take_snapshot(platform::SoundServer& server, bool levels) {
  try {
    return server.snapshot(levels);
  } catch (const SoundError& e) {
    // fail never returns, so no value is needed after the catch.
    fail(e);
  }
}

}  // namespace

float channels_volume(const std::vector<std::uint32_t>& channels) {
  // Gives the loudest channel over the norm. Channels at a quarter and a half of the norm give
  // 0.5; any channel at or above the norm gives 1.
  if (channels.empty()) return 1;
  const std::uint32_t loudest = *std::max_element(channels.begin(), channels.end());
  if (loudest >= platform::kSoundVolumeNorm) return 1;
  return static_cast<float>(static_cast<double>(loudest) / platform::kSoundVolumeNorm);
}

std::vector<std::uint32_t> scaled_channels(const std::vector<std::uint32_t>& channels, float volume) {
  // target is the loudest channel's new raw value. The output is prefilled with it, which is the
  // answer for empty or all-zero channels.
  const double target = std::round(static_cast<double>(clamp_volume(volume)) * platform::kSoundVolumeNorm);
  std::vector<std::uint32_t> out(channels.size(), static_cast<std::uint32_t>(target));
  if (channels.empty()) return out;
  const std::uint32_t loudest = *std::max_element(channels.begin(), channels.end());
  if (loudest == 0) return out;
  // Each channel keeps its ratio to the loudest. With channels {N/2, N} and volume 0.5, target is
  // N/2 and the result is {N/4, N/2}, rounded.
  for (std::size_t i = 0; i < channels.size(); ++i) {
    out[i] = static_cast<std::uint32_t>(std::round(static_cast<double>(channels[i]) * target / loudest));
  }
  return out;
}

std::vector<AppGroup> group_streams(const std::vector<SoundStream>& streams) {
  std::vector<AppGroup> groups;
  for (const SoundStream& stream : streams) {
    auto [id, name] = program_of(stream);
    // The linear search keeps groups in first-met order for the stable sort. The stored pointers
    // stay valid only while streams lives unchanged.
    const auto it = std::find_if(groups.begin(), groups.end(), [&](const AppGroup& g) { return g.id == id; });
    if (it != groups.end()) {
      it->streams.push_back(&stream);
      // A group is active if any of its streams is not corked.
      it->active = it->active || !stream.corked;
    } else {
      groups.push_back(AppGroup{std::move(id), std::move(name), {&stream}, !stream.corked});
    }
  }
  std::stable_sort(groups.begin(), groups.end(), group_less);
  return groups;
}

fw::Json mixer_state_json(const platform::SoundSnapshot& snapshot) {
  fw::Json apps = fw::Json::array();
  for (const AppGroup& group : group_streams(snapshot.streams)) {
    // Mute and volume come from the group's first stream. The peak is the maximum over all its
    // streams, floored at 0.
    const SoundStream& first = *group.streams.front();
    float peak = 0;
    for (const SoundStream* stream : group.streams) {
      if (stream->peak > peak) peak = stream->peak;  // NaN never replaces the running maximum
    }
    apps.push_back({{"active", group.active},
                    {"id", group.id},
                    {"muted", first.muted},
                    {"name", group.name},
                    {"peak", number(peak)},
                    {"volume", number(channels_volume(first.volume))}});
  }
  return {{"apps", std::move(apps)},
          {"muted", snapshot.output.muted},
          {"peak", number(snapshot.output.peak)},
          {"volume", number(channels_volume(snapshot.output.volume))}};
}

fw::Json mixer_state(platform::SoundServer& server) { return mixer_state_json(take_snapshot(server, true)); }

void mixer_set(platform::SoundServer& server, const std::optional<std::string>& id, std::optional<float> volume,
               std::optional<bool> muted) {
  // Clamped once up front, so the same value goes to every stream.
  if (volume) volume = clamp_volume(*volume);
  // Levels are not requested, since only indices and current volumes are needed.
  const platform::SoundSnapshot snapshot = take_snapshot(server, false);
  if (!id) {
    const platform::SoundOutput& output = snapshot.output;
    try {
      if (volume) server.set_output_volume(output.index, scaled_channels(output.volume, *volume));
      if (muted) server.set_output_mute(output.index, *muted);
    } catch (const SoundError& e) {
      // For the output, a vanished device reads as no output rather than as a refusal.
      if (e.kind == SoundError::Kind::Gone) {
        throw CommandError(std::string("No sound output: ") + e.what() + ".");
      }
      fail(e);
    }
    return;
  }
  const std::vector<AppGroup> groups = group_streams(snapshot.streams);
  const auto group = std::find_if(groups.begin(), groups.end(), [&](const AppGroup& g) { return g.id == *id; });
  if (group == groups.end()) throw CommandError(kAppGone);
  std::size_t gone = 0;
  for (const SoundStream* stream : group->streams) {
    try {
      // Streams without channel volumes get no volume change but still take the mute.
      if (volume && !stream->volume.empty()) {
        server.set_stream_volume(stream->index, scaled_channels(stream->volume, *volume));
      }
      if (muted) server.set_stream_mute(stream->index, *muted);
    } catch (const SoundError& e) {
      // A stream that ended since the snapshot is passed over; the program's others still count.
      if (e.kind != SoundError::Kind::Gone) fail(e);
      ++gone;
    }
  }
  // The call fails only when every stream of the group had ended; one surviving stream makes it
  // succeed.
  if (gone == group->streams.size()) throw CommandError(kAppGone);
}

}  // namespace kova::mixer
