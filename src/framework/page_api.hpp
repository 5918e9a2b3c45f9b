#pragma once
// The framework's page API script (page_api.js, compiled in): added to the main world of every
// web view's main frame, it publishes window.__FW__ with core (invoke, Channel), event (listen,
// unlisten) and window (getCurrentWindow) modules.
#include <string_view>

namespace fw {
std::string_view page_api_script();
}
