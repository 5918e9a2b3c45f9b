// The mixer against a real PulseAudio server run for the test (a null output on a private
// socket) with streams played by pacat: what mixer_state reads, what mixer_set sets as pactl
// reads it back, levels and their monitors, streams that end, and no server at all.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "core/command_error.hpp"
#include "mixer/mixer.hpp"
#include "support/sound_server.hpp"

namespace kova::mixer {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::TestSoundServer;

// The error sentence of a call, or "" when it succeeds.
std::string sentence_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "";
}

const fw::Json* app_with_id(const fw::Json& state, const std::string& id) {
  for (const auto& app : state["apps"]) {
    if (app["id"] == id) return &app;
  }
  return nullptr;
}

std::string pacat_file() {
  std::error_code ec;
  const fs::path path = fs::canonical("/usr/bin/pacat", ec);
  return ec ? std::string() : path.string();
}

class MixerSoundTest : public ::testing::Test {
 protected:
  platform::SoundServer& client() {
    if (!client_) client_ = platform::open_sound_server({.address = server_.address()});
    return *client_;
  }
  TestSoundServer server_;
  std::unique_ptr<platform::SoundServer> client_;
};

TEST_F(MixerSoundTest, ProgramsGroupedByProgramFileWithSystemSoundsLast) {
  // A second program: a copy of pacat under another name (its name keeps it a raw player).
  const fs::path other = server_.folder() / "tonecat";
  fs::copy_file("/usr/bin/pacat", other);
  server_.stream_of(server_.play({"--client-name=beta player", "/dev/zero"}));
  server_.stream_of(server_.play({"--client-name=Echo", "/dev/zero"}));
  server_.stream_of(server_.play({"--client-name=Alpha", "/dev/zero"}, other.string()));
  server_.stream_of(server_.play({"--client-name=Aardvark", "--property=media.role=event", "/dev/zero"}));

  const fw::Json state = mixer_state(client());
  ASSERT_EQ(state["apps"].size(), 3u) << state.dump();
  EXPECT_EQ(state["apps"][0]["id"], other.string());
  EXPECT_EQ(state["apps"][0]["name"], "Alpha");
  EXPECT_EQ(state["apps"][1]["id"], pacat_file());
  EXPECT_EQ(state["apps"][1]["name"], "beta player");  // the first stream's name
  EXPECT_EQ(state["apps"][2]["id"], "system");
  EXPECT_EQ(state["apps"][2]["name"], "System sounds");
  for (const auto& app : state["apps"]) {
    EXPECT_EQ(app["active"], true);
    EXPECT_EQ(app["muted"], false);
    EXPECT_EQ(app["volume"], 1.0);
  }
  EXPECT_EQ(state["volume"], 1.0);
  EXPECT_EQ(state["muted"], false);
}

TEST_F(MixerSoundTest, VolumesAndMutesSetAsPactlReadsThemKeepingTheBalance) {
  const auto first = server_.stream_of(server_.play({"--client-name=one", "/dev/zero"}));
  const auto second = server_.stream_of(server_.play({"--client-name=two", "/dev/zero"}));
  const std::uint32_t a = first["index"], b = second["index"];
  // The second stream leans to the left.
  ASSERT_EQ(server_.pactl({"set-sink-input-volume", std::to_string(b), "65536", "32768"}).status, 0);

  mixer_set(client(), pacat_file(), 0.5F, std::nullopt);
  EXPECT_EQ(test::channel_values(server_.sink_input(a)["volume"]), (std::vector<std::uint32_t>{32768, 32768}));
  EXPECT_EQ(test::channel_values(server_.sink_input(b)["volume"]), (std::vector<std::uint32_t>{32768, 16384}));

  mixer_set(client(), pacat_file(), std::nullopt, true);
  EXPECT_EQ(server_.sink_input(a)["mute"], true);
  EXPECT_EQ(server_.sink_input(b)["mute"], true);
  fw::Json state = mixer_state(client());
  const fw::Json* app = app_with_id(state, pacat_file());
  ASSERT_NE(app, nullptr) << state.dump();
  EXPECT_EQ((*app)["muted"], true);
  EXPECT_EQ((*app)["volume"], 0.5);

  // The output: clamped volumes, the mute, and amplification reading 100 %.
  struct Case {
    float volume;
    std::uint32_t value;
  } cases[] = {{0.25F, 16384}, {1.5F, 65536}, {-0.2F, 0}, {0.56F, 36700}};
  for (const Case& c : cases) {
    mixer_set(client(), std::nullopt, c.volume, std::nullopt);
    EXPECT_EQ(test::channel_values(server_.sink()["volume"]), (std::vector<std::uint32_t>{c.value, c.value}))
        << c.volume;
  }
  EXPECT_EQ(std::lround(mixer_state(client())["volume"].get<double>() * 100), 56);
  mixer_set(client(), std::nullopt, std::nullopt, true);
  EXPECT_EQ(server_.sink()["mute"], true);
  EXPECT_EQ(mixer_state(client())["muted"], true);
  ASSERT_EQ(server_.pactl({"set-sink-volume", "@DEFAULT_SINK@", "150%"}).status, 0);
  EXPECT_EQ(mixer_state(client())["volume"], 1.0);

  // Neither given: nothing changes, but the program must still exist.
  mixer_set(client(), pacat_file(), std::nullopt, std::nullopt);
  EXPECT_EQ(test::channel_values(server_.sink_input(a)["volume"]), (std::vector<std::uint32_t>{32768, 32768}));
  EXPECT_EQ(sentence_of([&] { mixer_set(client(), "/usr/bin/nothing-plays", 0.5F, std::nullopt); }), kAppGone);
}

TEST_F(MixerSoundTest, LevelsFromMonitorsThatCloseWhenNoLongerAsked) {
  const fs::path other = server_.folder() / "noisecat";
  fs::copy_file("/usr/bin/pacat", other);
  server_.stream_of(server_.play({"--client-name=loud", "/dev/urandom"}, other.string()));
  server_.stream_of(server_.play({"--client-name=silent", "/dev/zero"}));

  fw::Json state;
  ASSERT_TRUE(eventually([&] {
    state = mixer_state(client());
    const fw::Json* loud = app_with_id(state, other.string());
    return loud && (*loud)["peak"].get<double>() > 0.3 && state["peak"].get<double>() > 0.3;
  })) << state.dump();
  const fw::Json* silent = app_with_id(state, pacat_file());
  ASSERT_NE(silent, nullptr);
  EXPECT_EQ((*silent)["peak"], 0.0);
  // One monitor per stream and one for the output while levels are asked for.
  EXPECT_EQ(server_.pactl_json({"list", "source-outputs"}).size(), 3u);

  // Polling stops: the monitors close by themselves.
  EXPECT_TRUE(eventually([&] {
    return server_.pactl_json({"list", "source-outputs"}).empty();
  })) << server_.pactl_json({"list", "source-outputs"}).dump();
  // And open again with the next poll.
  mixer_state(client());
  EXPECT_TRUE(eventually([&] { return server_.pactl_json({"list", "source-outputs"}).size() == 3u; }));
}

// A server in front of the real one that ends a stream between looking the programs up and
// setting them.
class StreamEndsBeforeSet : public platform::SoundServer {
 public:
  StreamEndsBeforeSet(platform::SoundServer& inner, std::function<void()> end) : inner_(inner), end_(std::move(end)) {}
  platform::SoundSnapshot snapshot(bool levels) override { return inner_.snapshot(levels); }
  void set_output_volume(std::uint32_t i, const std::vector<std::uint32_t>& v) override {
    inner_.set_output_volume(i, v);
  }
  void set_output_mute(std::uint32_t i, bool m) override { inner_.set_output_mute(i, m); }
  void set_stream_volume(std::uint32_t i, const std::vector<std::uint32_t>& v) override {
    end_once();
    inner_.set_stream_volume(i, v);
  }
  void set_stream_mute(std::uint32_t i, bool m) override {
    end_once();
    inner_.set_stream_mute(i, m);
  }

 private:
  void end_once() {
    if (end_) std::exchange(end_, nullptr)();
  }
  platform::SoundServer& inner_;
  std::function<void()> end_;
};

TEST_F(MixerSoundTest, AStreamThatEndsMidCallGivesTheSentence) {
  test::RunningProgram& player = server_.play({"--client-name=short", "/dev/zero"});
  const std::uint32_t index = server_.stream_of(player)["index"];
  StreamEndsBeforeSet racing(client(), [&] {
    player.stop(SIGKILL);
    ASSERT_TRUE(eventually([&] { return server_.sink_input(index).is_null(); }));
  });
  EXPECT_EQ(sentence_of([&] { mixer_set(racing, pacat_file(), 0.5F, std::nullopt); }), kAppGone);
  // Gone before the call: the same sentence, and the id is no longer listed.
  EXPECT_EQ(sentence_of([&] { mixer_set(client(), pacat_file(), std::nullopt, true); }), kAppGone);
  EXPECT_EQ(app_with_id(mixer_state(client()), pacat_file()), nullptr);
}

TEST_F(MixerSoundTest, NoServerGivesTheSentenceAndALostServerIsReplacedByTheNextCall) {
  mixer_state(client());
  server_.stop();
  const std::string lost = sentence_of([&] { mixer_state(client()); });
  EXPECT_EQ(lost.rfind("No sound output: ", 0), 0u) << lost;
  EXPECT_EQ(sentence_of([&] { mixer_state(client()); }), "No sound output: Connection refused.");
  EXPECT_EQ(sentence_of([&] { mixer_set(client(), std::nullopt, 0.5F, std::nullopt); }),
            "No sound output: Connection refused.");

  server_.start();
  server_.stream_of(server_.play({"--client-name=back", "/dev/zero"}));
  const fw::Json state = mixer_state(client());
  ASSERT_EQ(state["apps"].size(), 1u) << state.dump();
  EXPECT_EQ(state["apps"][0]["name"], "back");
}

}  // namespace
}  // namespace kova::mixer
