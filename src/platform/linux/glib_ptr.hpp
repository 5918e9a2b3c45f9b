#pragma once
// Owning pointers for the GLib and GIO objects the Linux backends read settings with.
#include <gio/gio.h>

#include <memory>

namespace kova::platform::glib {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};

using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

}  // namespace kova::platform::glib
