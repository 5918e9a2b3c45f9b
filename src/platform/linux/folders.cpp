/*
 * Finds the user's standard folders and makes the program's private folder. The home comes from
 * HOME, then from the password database, and falls back to "/". Data and log folders sit under
 * XDG_DATA_HOME, or under ~/.local/share when that is unset or relative. ensure_private_folder
 * creates the folder with mode 0700, tightens its mode when the user owns it, and throws when
 * another user owns it.
 */
#include "platform/folders.hpp"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace kova::platform {

namespace fs = std::filesystem;

std::optional<fs::path> user_home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // When 16384 bytes are too few for the entry, getpwuid_r fails and the result is nullopt.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

fs::path home_folder() { return user_home_folder().value_or(fs::path("/")); }

fs::path downloads_or_home_folder() {
  // GLib reads the XDG user folders (user-dirs.dirs in the XDG configuration home) once.
  if (const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    std::error_code error;
    // A configured Downloads folder that does not exist, or is not a folder, gives way to the home
    // folder.
    if (fs::is_directory(downloads, error)) return fs::path(downloads);
  }
  return home_folder();
}

fs::path data_home() {
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
  return home_folder() / ".local" / "share";
}

fs::path app_data_folder(std::string_view identifier) { return data_home() / identifier; }
// With identifier "x" and no XDG_DATA_HOME, this gives ~/.local/share/x/logs.
fs::path app_log_folder(std::string_view identifier) { return app_data_folder(identifier) / "logs"; }

fs::path ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  // The parent's own failure is the cause (a read-only home, say); the folder's would only say
  // that the parent is missing.
  if (ec)
    throw std::system_error(ec.value(), std::generic_category(), "Couldn't create " + folder.parent_path().string());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "Couldn't create " + folder.string());
  // Inspect what is there now without following a link planted in its place.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Couldn't open the folder " + folder.string());
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  const int stat_errno = errno;
  // The mode is changed only on a folder the user owns. A folder owned by another user is left as
  // it is and refused below.
  if (stat_ok && st.st_uid == ::getuid() && (st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) {
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "Couldn't make private " + folder.string());
  }
  ::close(fd);
  // A failed fstat is reported only after the descriptor is closed, using the errno saved right
  // after the call.
  if (!stat_ok) throw std::system_error(stat_errno, std::generic_category(), "Couldn't read " + folder.string());
  if (st.st_uid != ::getuid())
    throw std::system_error(EPERM, std::generic_category(), "Another user owns " + folder.string());
  return folder;
}

}  // namespace kova::platform
