// The flyout's Sound section in the real kova, against a PulseAudio server of the test's own (a
// null output on a private socket, given to kova as PULSE_SERVER) with pacat streams: the rows,
// a slider clicked and turned by the wheel as pactl reads the volume back, a held slider left alone, the mute buttons,
// the list's open state kept over a restart, the section hidden while there is no server, and no level monitor left
// once the flyout is hidden. The flyout is opened through a fake tray host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/launch.hpp"
#include "support/session.hpp"
#include "support/sound_server.hpp"
#include "support/tray_flyout.hpp"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::uint32_t scaled(int percent) { return static_cast<std::uint32_t>(std::lround(percent / 100.0 * 65536)); }

class MixerPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<LaunchedProgram>(
        LaunchOptions{.program = KOVA_PROGRAM, .env = {{"PULSE_SERVER", sound_.address()}}});
    tray_host_ = std::make_unique<FakeTrayHost>(KOVA_FAKE_TRAY_HOST, app_->dir());
    ASSERT_TRUE(tray_host_->wait_ready());
    start_kova();
  }

  // Starts kova and waits until its tray icon has registered with the tray host.
  void start_kova() {
    const std::size_t before = tray_host_->items_seen();
    flyout_.reset();
    app_->start();
    ASSERT_TRUE(eventually([&] { return tray_host_->items_seen() > before; }))
        << "kova's tray icon never registered; stderr: " << app_->stderr_text();
    tray_item_ = *tray_host_->newest_item();
  }

  // A left click on the tray icon (the tray host's Activate), which shows or hides the flyout.
  void click_tray() {
    const ProgramOutput out = tray_host_->click(tray_item_);
    ASSERT_EQ(out.status, 0) << out.text;
  }

  CdpClient& flyout() {
    if (!flyout_) flyout_ = attach_flyout(*app_);
    return *flyout_;
  }

  json eval(const std::string& expression) { return flyout().evaluate(expression); }

  // The centre line of the first program row's slider, in the page's pixels.
  json app_slider_box() {
    return eval(
        "(() => { const r = document.querySelector('#mix-apps .mix-app input').getBoundingClientRect();"
        " return {x: r.left, y: r.top + r.height / 2, w: r.width}; })()");
  }
  int app_slider_value() {
    return std::stoi(eval("document.querySelector('#mix-apps .mix-app input').value").get<std::string>());
  }

  TestSoundServer sound_;  // outlives kova
  std::unique_ptr<LaunchedProgram> app_;
  std::unique_ptr<FakeTrayHost> tray_host_;
  std::string tray_item_;
  std::unique_ptr<CdpClient> flyout_;
};

TEST_F(MixerPanelTest, RowsSlidersAndMutesSetTheServerAndTheOpenListIsRemembered) {
  const json stream = sound_.stream_of(sound_.play({"--client-name=Tone player", "/dev/urandom"}));
  const std::uint32_t index = stream["index"];
  ASSERT_EQ(sound_.pactl({"set-sink-volume", "@DEFAULT_SINK@", "40%"}).status, 0);

  click_tray();
  flyout().wait_for("document.getElementById('mix-volume').value === '40'");
  EXPECT_EQ(eval("document.querySelector('.mix-master .mix-value').textContent"), "40");
  EXPECT_EQ(eval("document.getElementById('mix-apps').hidden"), true);

  // The chevron opens the list in the player's place.
  flyout().click_element("#mix-toggle");
  flyout().wait_for(
      "(() => { const n = document.querySelector('#mix-apps .mix-app .mix-name');"
      " return n && n.textContent === 'Tone player'; })()");
  EXPECT_EQ(eval("document.querySelector('#mix-apps .mix-avatar').textContent"), "T");
  EXPECT_EQ(eval("document.getElementById('mix-toggle').getAttribute('aria-expanded')"), "true");
  // The line shown while no music plays stays, below the list (its button opens the music page).
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('idle')).display"), "flex");
  EXPECT_EQ(eval("localStorage.getItem('kova.mixer.open')"), "1");
  EXPECT_GE(eval("document.getElementById('mix-apps').getBoundingClientRect().height").get<double>(), 159.5);
  // The noise moves the program's meter.
  flyout().wait_for("document.querySelector('#mix-apps .mix-meter-fill').style.transform !== 'scaleX(0)'");

  // A click a quarter along the slider sets the stream's volume (both channels) to what it shows.
  const json box = app_slider_box();
  flyout().click(box["x"].get<double>() + box["w"].get<double>() * 0.25, box["y"].get<double>());
  ASSERT_TRUE(eventually([&] { return app_slider_value() < 50; }));
  const int clicked = app_slider_value();
  EXPECT_GT(clicked, 10);
  EXPECT_TRUE(eventually([&] {
    return channel_values(sound_.sink_input(index)["volume"]) ==
           std::vector<std::uint32_t>{scaled(clicked), scaled(clicked)};
  })) << sound_.sink_input(index)["volume"].dump()
      << " for " << clicked;

  // The wheel turned up over it: two more.
  flyout().call("Input.dispatchMouseEvent", {{"type", "mouseWheel"},
                                             {"x", box["x"].get<double>() + box["w"].get<double>() * 0.5},
                                             {"y", box["y"]},
                                             {"deltaX", 0},
                                             {"deltaY", -120}});
  EXPECT_TRUE(eventually([&] {
    return channel_values(sound_.sink_input(index)["volume"]) ==
           std::vector<std::uint32_t>{scaled(clicked + 2), scaled(clicked + 2)};
  })) << sound_.sink_input(index)["volume"].dump()
      << " for " << clicked + 2;
  EXPECT_EQ(app_slider_value(), clicked + 2);

  // Held under the pointer, the slider is not moved by the answers (the output's row still is);
  // released, it follows the server again.
  const double middle = box["x"].get<double>() + box["w"].get<double>() * 0.5;
  flyout().mouse_event(MouseEventType::pressed, middle, box["y"].get<double>());
  ASSERT_TRUE(eventually([&] { return app_slider_value() != clicked + 2; }));
  const int pressed = app_slider_value();
  ASSERT_TRUE(eventually([&] {
    return channel_values(sound_.sink_input(index)["volume"]) ==
           std::vector<std::uint32_t>{scaled(pressed), scaled(pressed)};
  }));
  ASSERT_EQ(sound_.pactl({"set-sink-input-volume", std::to_string(index), "10%"}).status, 0);
  ASSERT_EQ(sound_.pactl({"set-sink-volume", "@DEFAULT_SINK@", "33%"}).status, 0);
  flyout().wait_for("document.getElementById('mix-volume').value === '33'");
  EXPECT_EQ(app_slider_value(), pressed);
  flyout().mouse_event(MouseEventType::released, middle, box["y"].get<double>());
  flyout().wait_for("document.querySelector('#mix-apps .mix-app input').value === '10'");

  // The mute buttons of the program and of the output.
  flyout().click_element("#mix-apps .mix-app .mix-icon");
  EXPECT_TRUE(eventually([&] { return sound_.sink_input(index)["mute"] == true; }));
  flyout().click_element("#mix-mute");
  EXPECT_TRUE(eventually([&] { return sound_.sink()["mute"] == true; }));
  flyout().wait_for("document.getElementById('mix-mute').classList.contains('muted')");
  flyout().wait_for("document.querySelector('.mix-master .mix-meter-fill').style.transform === 'scaleX(0)'");

  // The open list comes back open after a restart.
  app_->stop();
  start_kova();
  click_tray();
  flyout().wait_for(
      "document.getElementById('mix-toggle').getAttribute('aria-expanded') === 'true' &&"
      " !document.getElementById('mix-apps').hidden && document.querySelector('#mix-apps .mix-app') !== null");
}

TEST_F(MixerPanelTest, HiddenWithoutAServerBackWithOneAndNoMonitorLeftOnceTheFlyoutHides) {
  sound_.stop();
  click_tray();
  flyout().wait_for("document.getElementById('mixer').classList.contains('mix-unavailable')");
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('mixer')).display"), "none");

  sound_.start();
  sound_.stream_of(sound_.play({"--client-name=Back again", "/dev/zero"}));
  flyout().wait_for("!document.getElementById('mixer').classList.contains('mix-unavailable')");
  // The list, closed, is kept current too.
  flyout().wait_for(
      "(() => { const n = document.querySelector('#mix-apps .mix-name'); return n && n.textContent === 'Back again'; "
      "})()");
  // Levels are read while it is shown: the output's monitor and the stream's.
  EXPECT_TRUE(eventually([&] { return sound_.pactl_json({"list", "source-outputs"}).size() == 2u; }));

  click_tray();  // hides it: polling stops, and the monitors close
  EXPECT_TRUE(eventually([&] {
    return sound_.pactl_json({"list", "source-outputs"}).empty();
  })) << sound_.pactl_json({"list", "source-outputs"}).dump();
}

}  // namespace
}  // namespace kova::test
