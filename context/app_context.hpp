#pragma once
// The application context: everything the framework needs to know about kova, compiled into
// the program and built once per run, on a thread of its own, before the application exists.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "context/page_table.hpp"
#include "framework/acl.hpp"
#include "framework/json.hpp"

namespace kova {

inline constexpr std::string_view kProductName = "kova";
inline constexpr std::string_view kVersion = build::kVersion;
inline constexpr std::string_view kIdentifier = "yvu.qor.kova";

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  // Parses Semantic Versioning 2.0.0 text; throws std::invalid_argument on anything else.
  static SemanticVersion parse(std::string_view text);
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string internal_name;
};

// What the program sets of the framework's configuration. Everything that is absent, empty or
// off here stays so: no window is made at start-up, no content-security policy or extra header
// is added to served pages, the object prototype is not frozen, no tray icon is configured.
struct Configuration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;  // relative to the configuration's folder
  std::vector<std::string> packaging_icons;
  std::optional<std::string> content_security_policy;
  std::map<std::string, std::string> extra_response_headers;
  bool freeze_prototype = false;
  std::vector<fw::Json> windows;
  std::map<std::string, fw::Json> plugins;
  bool page_api_global = true;
};

struct AppContext {
  Configuration config;
  PackageInfo package;
  // The default window icon, as PNG compiled into the program (icons/128x128.png); the
  // framework decodes it. Empty when no icon was compiled in.
  std::span<const std::uint8_t> default_window_icon_png;
  const EmbeddedPageTable* pages = nullptr;
  std::shared_ptr<fw::Authority> authority;
  std::vector<std::string> page_api_scripts;  // exactly one: the framework's page API script
};

// Builds the whole context in one pass. Reads no file, environment variable or setting.
AppContext build_app_context(const EmbeddedPageTable& pages);

// Runs build_app_context on a thread with an 8 MiB stack and waits for it. Throws
// std::runtime_error("unable to create thread with 8MiB stack: ...") when the thread can't be
// made, and ContextBuildFailed when the builder itself fails.
struct ContextBuildFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
AppContext app_context_thread(const EmbeddedPageTable& pages);

// The default window icon's PNG bytes, compiled into the program.
std::span<const std::uint8_t> default_window_icon_png();

}  // namespace kova
