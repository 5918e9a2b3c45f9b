#pragma once
// The colours of the widgets that Qt draws itself (the framework's file dialog, its menus): a dark
// desktop's when the application's config says the desktop is dark.
class QWidget;

namespace fw {

struct AppConfig;

// Gives the widget the dark colours when the config's dark_desktop says so; leaves it as it is
// otherwise.
void follow_desktop_scheme(const AppConfig& config, QWidget& widget);

}  // namespace fw
