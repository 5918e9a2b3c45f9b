#pragma once
// Where kova keeps its files: the user's home, and the application's local data folder (the XDG
// data home joined with the identifier) with its "logs" subfolder.
#include <filesystem>
#include <optional>
#include <string_view>

namespace kova::platform {

// $HOME, else the passwd entry's home; none when neither gives one.
std::optional<std::filesystem::path> user_home_folder();
// user_home_folder(), else "/".
std::filesystem::path home_folder();

// The user's download folder (XDG_DOWNLOAD_DIR of the XDG user folders) when it exists, else
// home_folder(): where a file chooser opens.
std::filesystem::path downloads_or_home_folder();

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path data_home();

// data_home() / identifier. Not created.
std::filesystem::path app_data_folder(std::string_view identifier);
std::filesystem::path app_log_folder(std::string_view identifier);

// Creates the application's data folder (and its parents) with mode 0700, and tightens an
// existing one that the user owns to 0700: it holds secrets while a tunnel starts. Throws
// std::system_error when the folder can't be made, is not a folder, or belongs to someone else.
std::filesystem::path ensure_private_folder(const std::filesystem::path& folder);

}  // namespace kova::platform
