/*
 * Opens a local path with the desktop's default application, giving nullopt on success or else a
 * message to show.
 */
#include "platform/file_opener.hpp"

#include <gio/gio.h>

namespace kova::platform {

std::optional<std::string> open_file_with_default_program(const std::string& path) {
  // A NUL inside the path would cut it short at c_str, so such a path is refused.
  if (path.find('\0') != std::string::npos) return "Not something that can be opened.";
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (ok) return std::nullopt;
  std::string text = error && error->message ? error->message : "The file couldn't be opened.";
  if (error) g_error_free(error);
  return text;
}

}  // namespace kova::platform
