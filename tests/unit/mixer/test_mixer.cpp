// The mixer's logic over snapshots of the sound server: the 0-to-1 scale with the channels'
// balance, programs grouped and ordered, and the answer's form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mixer/mixer.hpp"

namespace kova::mixer {
namespace {

using platform::kSoundVolumeNorm;
using platform::SoundStream;
using Channels = std::vector<std::uint32_t>;

TEST(MixerVolume, LouderChannelReadsAndScalingKeepsTheBalance) {
  EXPECT_FLOAT_EQ(channels_volume({kSoundVolumeNorm, kSoundVolumeNorm / 2}), 1.0F);
  EXPECT_FLOAT_EQ(channels_volume({16384, 32768}), 0.5F);
  EXPECT_FLOAT_EQ(channels_volume({0, 0}), 0.0F);
  EXPECT_FLOAT_EQ(channels_volume({kSoundVolumeNorm * 3 / 2}), 1.0F);  // amplified reads 100 %
  EXPECT_FLOAT_EQ(channels_volume({}), 1.0F);                          // no volume of its own

  struct Case {
    Channels before;
    float volume;
    Channels after;
  } cases[] = {
      {{65536, 32768}, 0.5F, {32768, 16384}},
      {{32768, 65536}, 1.0F, {32768, 65536}},
      {{98304, 49152}, 0.25F, {16384, 8192}},  // from above 100 %
      {{0, 0}, 0.3F, {19661, 19661}},          // silent channels have no balance to keep
      {{40000, 20000}, 1.5F, {65536, 32768}},  // clamped to 1
      {{40000, 20000}, -0.2F, {0, 0}},         // clamped to 0
      {{65536}, 0.56F, {36700}},
  };
  for (const Case& c : cases) EXPECT_EQ(scaled_channels(c.before, c.volume), c.after) << c.volume;
  // What is set reads back as the page's percentage.
  EXPECT_EQ(std::lround(channels_volume(scaled_channels({65536, 65536}, 0.56F)) * 100), 56);
}

SoundStream stream(std::uint32_t index, std::optional<std::uint32_t> pid, std::string file, std::string name,
                   std::string role = "", bool corked = false) {
  SoundStream s;
  s.index = index;
  s.pid = pid;
  s.program_file = std::move(file);
  s.app_name = std::move(name);
  s.role = std::move(role);
  s.volume = {kSoundVolumeNorm, kSoundVolumeNorm};
  s.corked = corked;
  return s;
}

TEST(MixerGroups, OneProgramPerFileOrderedByNameSystemSoundsLast) {
  const std::vector<SoundStream> streams{
      stream(1, 10, "/usr/bin/zplayer", "zebra"),
      stream(2, 11, "/usr/lib/firefox/firefox", "Firefox", "", true),
      stream(3, 12, "/usr/bin/aplayer", "event maker", "event"),
      stream(4, 13, "/usr/lib/firefox/firefox", "Other name", "", false),  // same program: the first name
      stream(5, 14, "", "Zebra"),                                          // its file unreadable
      stream(6, 15, "/opt/tool/bin/tool.bin", ""),                         // no name: the file name
      stream(7, 16, "", " "),                                              // neither
      stream(8, 17, "/usr/bin/paused", "\xC3\x89lan", "", true),
      stream(9, std::nullopt, "", "\xC3\xA9lan 2"),
      stream(10, 18, "/usr/bin/bad\xff", "Bad path"),  // not UTF-8: named by pid
  };
  const std::vector<AppGroup> groups = group_streams(streams);
  struct Want {
    std::string id, name;
    std::size_t streams;
    bool active;
  };
  const std::vector<Want> want{
      {"pid:16", "App 16", 1, true},
      {"pid:18", "Bad path", 1, true},
      {"/usr/lib/firefox/firefox", "Firefox", 2, true},
      {"/opt/tool/bin/tool.bin", "tool.bin", 1, true},
      {"/usr/bin/zplayer", "zebra", 1, true},
      {"pid:14", "Zebra", 1, true},                  // equal without case: the order met
      {"/usr/bin/paused", "\xC3\x89lan", 1, false},  // É lower-cases to é: after z, before "élan 2"
      {"pid:0", "\xC3\xA9lan 2", 1, true},
      {"system", "System sounds", 1, true},
  };
  ASSERT_EQ(groups.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(groups[i].id, want[i].id) << i;
    EXPECT_EQ(groups[i].name, want[i].name) << i;
    EXPECT_EQ(groups[i].streams.size(), want[i].streams) << i;
    EXPECT_EQ(groups[i].active, want[i].active) << i;
  }
  EXPECT_EQ(groups[2].streams[0]->index, 2u);
  EXPECT_EQ(groups[2].streams[1]->index, 4u);
}

TEST(MixerState, AnswerTakesTheFirstStreamsVolumeAndTheLoudestLevel) {
  platform::SoundSnapshot snap;
  snap.output.volume = {kSoundVolumeNorm / 2, kSoundVolumeNorm / 4};
  snap.output.muted = true;
  snap.output.peak = 0.25F;
  snap.streams = {stream(1, 10, "/usr/bin/p", "P"), stream(2, 11, "/usr/bin/p", "P"), stream(3, 12, "/usr/bin/q", "Q")};
  snap.streams[0].volume = {kSoundVolumeNorm / 4, 0};
  snap.streams[0].muted = true;
  snap.streams[0].peak = std::numeric_limits<float>::quiet_NaN();
  snap.streams[1].peak = 0.75F;
  snap.streams[2].volume = {};  // no volume of its own
  snap.streams[2].peak = std::numeric_limits<float>::quiet_NaN();
  const fw::Json want = fw::Json::parse(R"({
    "apps": [
      {"active": true, "id": "/usr/bin/p", "muted": true, "name": "P", "peak": 0.75, "volume": 0.25},
      {"active": true, "id": "/usr/bin/q", "muted": false, "name": "Q", "peak": 0, "volume": 1}
    ],
    "muted": true, "peak": 0.25, "volume": 0.5})");
  const fw::Json got = mixer_state_json(snap);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.dump().substr(0, 9), R"({"apps":[)");  // keys in byte order

  snap.output.peak = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(mixer_state_json(snap)["peak"].is_null());
}

}  // namespace
}  // namespace kova::mixer
