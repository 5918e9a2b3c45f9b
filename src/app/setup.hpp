#pragma once
// The setup step that builds window "main" with the tab strip and the portal web view.
#include <QImage>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/instance.hpp"
#include "platform/colour_scheme.hpp"

namespace fw {
class App;
}

namespace kova {

// What main hands the setup step.
struct SetupInputs {
  std::optional<net::Listener> listener;  // none when the port was taken
  std::uint16_t socks_port = 0;
  std::function<QImage()> tray_icon;  // the picture the tray starts with
  // The desktop's light or dark setting (waited for once, before the first web view).
  std::function<platform::ColourSchemeReading()> colour_scheme;
};

// Runs once when the event loop is ready. Throws (the program then ends with "Failed to setup
// app: " and the error) when the PAC server, the window or a web view can't be made.
void setup_app(fw::App& app, SetupInputs inputs);

}  // namespace kova
