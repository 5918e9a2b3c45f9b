#pragma once
// The scripts every page of the application's profile gets: the command channel's end in its
// private world and the page API in the main world.
//
// They are the profile's, not each page's. The engine (Qt 6.4) keeps a page's own scripts per
// frame in the renderer, but their text once per renderer and script, and takes that text away
// whenever one frame of the page drops its scripts (a frame the page has left, or one that goes):
// another frame of the same page in that renderer still lists them and runs nothing, and its
// documents come up without the page API. The profile's scripts are given to each renderer when
// it starts and stay there whatever its frames do.
class QWebEngineProfile;

namespace fw {

struct AppConfig;

void install_page_scripts(QWebEngineProfile& profile, const AppConfig& config);

}  // namespace fw
