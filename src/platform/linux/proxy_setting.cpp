// The proxy setting through GIO's GSettings. The schema is looked up before any GSettings object
// is made: GLib ends the process when asked for a schema that is not installed.
#include "platform/proxy_setting.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/linux/glib_ptr.hpp"

namespace kova::platform {

namespace {

constexpr const char* kSchemaId = "org.gnome.system.proxy";
constexpr const char* kModeKey = "mode";
constexpr const char* kUrlKey = "autoconfig-url";

struct SourceUnref {
  void operator()(GSettingsSchemaSource* source) const { g_settings_schema_source_unref(source); }
};
struct KeyUnref {
  void operator()(GSettingsSchemaKey* key) const { g_settings_schema_key_unref(key); }
};
using glib::SchemaPtr;
using glib::SettingsPtr;
using glib::VariantPtr;
using SourcePtr = std::unique_ptr<GSettingsSchemaSource, SourceUnref>;
using KeyPtr = std::unique_ptr<GSettingsSchemaKey, KeyUnref>;

[[noreturn]] void fail(std::string_view reason) {
  throw ProxySettingError("Couldn't change the system proxy setting (" + std::string(reason) + ")");
}

// The schema from the compiled folder, or from the system's sources; null when it is missing.
SchemaPtr lookup_schema(const std::optional<std::filesystem::path>& folder) {
  if (!folder) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not ours to free
    return SchemaPtr(source ? g_settings_schema_source_lookup(source, kSchemaId, TRUE) : nullptr);
  }
  GError* error = nullptr;
  SourcePtr source(g_settings_schema_source_new_from_directory(folder->c_str(), nullptr, FALSE, &error));
  g_clear_error(&error);
  return SchemaPtr(source ? g_settings_schema_source_lookup(source.get(), kSchemaId, FALSE) : nullptr);
}

struct OpenSettings {
  SchemaPtr schema;
  SettingsPtr settings;
};

OpenSettings open_settings(const std::optional<std::filesystem::path>& folder) {
  SchemaPtr schema = lookup_schema(folder);
  if (!schema) fail(std::string("the schema ") + kSchemaId + " is not installed");
  SettingsPtr settings(g_settings_new_full(schema.get(), nullptr, nullptr));
  return {std::move(schema), std::move(settings)};
}

std::string read_string(GSettings* settings, const char* key) {
  gchar* text = g_settings_get_string(settings, key);
  std::string value = text ? text : "";
  g_free(text);
  return value;
}

void require_writable(GSettings* settings, const char* key) {
  if (!g_settings_is_writable(settings, key)) fail(std::string("the key ") + key + " is locked");
}

// GLib only warns and drops a value outside the key's range (an unknown mode): refuse it here.
void require_known_mode(GSettingsSchema* schema, const std::string& mode) {
  KeyPtr key(g_settings_schema_get_key(schema, kModeKey));
  VariantPtr value(g_variant_ref_sink(g_variant_new_string(mode.c_str())));
  if (!g_settings_schema_key_range_check(key.get(), value.get())) fail("'" + mode + "' is not a proxy mode");
}

// Writes both keys and waits until the store has them.
void write_now(const std::optional<std::filesystem::path>& folder, const ProxyConfig& config) {
  const OpenSettings open = open_settings(folder);
  GSettings* settings = open.settings.get();
  require_writable(settings, kModeKey);
  require_writable(settings, kUrlKey);
  require_known_mode(open.schema.get(), config.mode);
  // Both keys reach the store as one change: no reader sees the new mode with the old URL.
  g_settings_delay(settings);
  g_settings_set_string(settings, kModeKey, config.mode.c_str());
  if (config.autoconfig_url.empty()) {
    g_settings_reset(settings, kUrlKey);
  } else {
    g_settings_set_string(settings, kUrlKey, config.autoconfig_url.c_str());
  }
  g_settings_apply(settings);
  // The store writes in the background (dconf over D-Bus): wait until it has.
  g_settings_sync();
}

// How a write that runs on a thread of its own ended.
struct WriteOutcome {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::optional<std::string> error;
};

}  // namespace

ProxyConfig SystemProxySetting::read() const {
  const OpenSettings open = open_settings(schema_folder_);
  return {read_string(open.settings.get(), kModeKey), read_string(open.settings.get(), kUrlKey)};
}

void SystemProxySetting::write(const ProxyConfig& config) const {
  // A store that doesn't answer (a dconf service that hangs) would hold the caller for ever: the
  // write runs on a thread of its own, and the caller waits for it kWriteTimeout at most. A write
  // left behind ends whenever the store answers, or with the process.
  auto outcome = std::make_shared<WriteOutcome>();
  std::thread([outcome, folder = schema_folder_, config] {
    std::optional<std::string> error;
    try {
      write_now(folder, config);
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard lock(outcome->mutex);
    outcome->done = true;
    outcome->error = std::move(error);
    outcome->ended.notify_all();
  }).detach();
  std::unique_lock lock(outcome->mutex);
  if (!outcome->ended.wait_for(lock, kWriteTimeout, [&] { return outcome->done; })) {
    fail("the settings store did not answer in " + std::to_string(kWriteTimeout.count()) + " s");
  }
  if (outcome->error) throw ProxySettingError(*outcome->error);
}

}  // namespace kova::platform
