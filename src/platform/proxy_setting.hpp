#pragma once
// The desktop's proxy setting that the user's browsers follow: the GSettings schema
// org.gnome.system.proxy, of which kova reads and writes only the keys "mode" ('none', 'manual'
// or 'auto') and "autoconfig-url". Every change is flushed to the settings store before the
// call returns, so another program (or kova's next run) sees it at once; a store that does not
// answer in time fails the write.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace kova::platform {

struct ProxyConfig {
  std::string mode;            // "none", "manual" or "auto"
  std::string autoconfig_url;  // empty: no URL is set
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

// What reading or writing the setting fails with: one sentence.
struct ProxySettingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The setting as browser sharing sees it; tests put a setting of their own in its place.
class ProxySetting {
 public:
  virtual ~ProxySetting() = default;
  // The current mode and URL. Throws ProxySettingError when the system has no proxy setting.
  virtual ProxyConfig read() const = 0;
  // Sets both keys together; an empty URL resets "autoconfig-url" to its default (unset). Throws
  // ProxySettingError with "Couldn't change the system proxy setting (...)" and the reason.
  virtual void write(const ProxyConfig& config) const = 0;
};

// org.gnome.system.proxy in the desktop's settings store.
class SystemProxySetting final : public ProxySetting {
 public:
  // How long a write waits for the store (dconf answers within milliseconds); then it fails with
  // "Couldn't change the system proxy setting (the settings store did not answer in 5 s)".
  static constexpr std::chrono::seconds kWriteTimeout{5};

  // The schema as the system has it installed.
  SystemProxySetting() = default;
  // The schema looked up only in this compiled schema folder (gschemas.compiled), in place of
  // the system's; the settings store is still the process's default one.
  explicit SystemProxySetting(std::filesystem::path schema_folder) : schema_folder_(std::move(schema_folder)) {}

  ProxyConfig read() const override;
  void write(const ProxyConfig& config) const override;

 private:
  std::optional<std::filesystem::path> schema_folder_;
};

}  // namespace kova::platform
