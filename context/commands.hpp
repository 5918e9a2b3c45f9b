#pragma once
// The program's commands: the one list that the permission manifest, the capabilities and the
// dispatcher's name table are all made from. Kept in byte order of the names.
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kova {

// Which capability grants a command's "allow-" permission. SetupPage: the local page of web view
// "main" only (the setup page), not the program's other pages.
enum class Grant { None, LocalPages, Portal, Both, SetupPage };

// Where the dispatcher runs a command: at once on the main thread, as a task on the async
// runtime, or as a task that waits on the runtime's blocking pool. None: no arm at all.
enum class Arm { None, Sync, Task, TaskBlocking };

struct Command {
  std::string_view name;
  Grant grant;
  Arm arm;
};

inline constexpr std::array<Command, 96> kCommands = {{
    {"app_memory", Grant::Portal, Arm::Task},
    {"app_menu", Grant::LocalPages, Arm::Task},
    {"app_tab_title", Grant::Portal, Arm::Sync},
    {"choose_file", Grant::SetupPage, Arm::Sync},
    {"clipboard_files", Grant::Portal, Arm::Task},
    {"clipboard_read", Grant::LocalPages, Arm::Task},
    {"clipboard_write", Grant::LocalPages, Arm::Task},
    {"connect", Grant::LocalPages, Arm::TaskBlocking},
    {"download_control", Grant::Portal, Arm::Sync},
    {"download_path", Grant::Portal, Arm::Sync},
    {"flyout_quick", Grant::LocalPages, Arm::Task},
    {"flyout_resize", Grant::LocalPages, Arm::Sync},
    {"flyout_state", Grant::LocalPages, Arm::Sync},
    {"flyout_toggle", Grant::LocalPages, Arm::Sync},
    {"fm_copy", Grant::Portal, Arm::TaskBlocking},
    {"fm_disks", Grant::Portal, Arm::Sync},
    {"fm_list", Grant::Portal, Arm::Task},
    {"fm_machine", Grant::Portal, Arm::TaskBlocking},
    {"fm_mkdir", Grant::Portal, Arm::Task},
    {"fm_move", Grant::Portal, Arm::TaskBlocking},
    {"fm_open", Grant::Portal, Arm::Task},
    {"fm_pack", Grant::Portal, Arm::TaskBlocking},
    {"fm_read", Grant::Portal, Arm::Task},
    {"fm_remove", Grant::Portal, Arm::TaskBlocking},
    {"fm_rename", Grant::Portal, Arm::Task},
    {"fm_runas", Grant::Portal, Arm::TaskBlocking},
    {"fm_size", Grant::Portal, Arm::TaskBlocking},
    {"fm_unpack", Grant::Portal, Arm::TaskBlocking},
    {"fm_usage", Grant::Portal, Arm::TaskBlocking},
    {"fm_walk", Grant::Portal, Arm::TaskBlocking},
    {"fm_write", Grant::Portal, Arm::Task},
    {"forget_config", Grant::LocalPages, Arm::Sync},
    {"get_browser_share", Grant::Portal, Arm::Sync},
    {"get_close_to_tray", Grant::Portal, Arm::Sync},
    {"get_node", Grant::Portal, Arm::Sync},
    {"has_config", Grant::LocalPages, Arm::Sync},
    {"machine_temps", Grant::Both, Arm::TaskBlocking},
    {"mixer_set", Grant::LocalPages, Arm::Sync},
    {"mixer_state", Grant::LocalPages, Arm::Task},
    {"music_action", Grant::Both, Arm::Task},
    {"music_get", Grant::Both, Arm::Sync},
    {"music_state", Grant::Portal, Arm::Sync},
    {"open_download", Grant::Portal, Arm::Sync},
    {"picker_at", Grant::LocalPages, Arm::Task},
    {"picker_cancel", Grant::LocalPages, Arm::Task},
    {"picker_clear", Grant::LocalPages, Arm::Task},
    {"picker_copy", Grant::LocalPages, Arm::Task},
    {"picker_frame", Grant::LocalPages, Arm::Task},
    {"picker_painted", Grant::LocalPages, Arm::Sync},
    {"picker_pick", Grant::LocalPages, Arm::Task},
    {"picker_recent", Grant::LocalPages, Arm::Sync},
    {"picker_start", Grant::LocalPages, Arm::TaskBlocking},
    {"portal_reload", Grant::LocalPages, Arm::Task},
    {"preview_capture", Grant::Portal, Arm::TaskBlocking},
    {"save_config", Grant::LocalPages, Arm::Sync},
    {"set_browser_share", Grant::Portal, Arm::Sync},
    {"set_close_to_tray", Grant::Portal, Arm::Sync},
    {"set_device_share", Grant::Portal, Arm::Sync},
    {"set_node", Grant::Portal, Arm::Sync},
    {"set_rain", Grant::Portal, Arm::Sync},
    {"set_scheme", Grant::Portal, Arm::Sync},
    {"set_unread", Grant::Portal, Arm::Sync},
    {"shot_close", Grant::LocalPages, Arm::Sync},
    {"shot_done", Grant::Both, Arm::Sync},
    {"shot_drop", Grant::None, Arm::None},
    {"shot_image", Grant::LocalPages, Arm::Sync},
    {"shot_ready", Grant::LocalPages, Arm::Sync},
    {"shot_save", Grant::LocalPages, Arm::Sync},
    {"shot_start", Grant::LocalPages, Arm::TaskBlocking},
    {"shot_take", Grant::Portal, Arm::Sync},
    {"show_download", Grant::Portal, Arm::Sync},
    {"ssh_install", Grant::Portal, Arm::Task},
    {"storage_fetch", Grant::Portal, Arm::TaskBlocking},
    {"storage_list", Grant::Portal, Arm::Sync},
    {"storage_open", Grant::Portal, Arm::Sync},
    {"strip_keys", Grant::LocalPages, Arm::Sync},
    {"tab_close", Grant::LocalPages, Arm::Task},
    {"tab_cycle", Grant::LocalPages, Arm::Task},
    {"tab_history", Grant::LocalPages, Arm::Task},
    {"tab_menu", Grant::LocalPages, Arm::Task},
    {"tab_move", Grant::LocalPages, Arm::Sync},
    {"tab_new", Grant::LocalPages, Arm::Task},
    {"tab_open", Grant::Portal, Arm::Task},
    {"tab_ready", Grant::LocalPages, Arm::Task},
    {"tab_rename", Grant::LocalPages, Arm::Sync},
    {"tab_select", Grant::LocalPages, Arm::Task},
    {"tab_title", Grant::LocalPages, Arm::Sync},
    {"tabs_menu", Grant::LocalPages, Arm::Task},
    {"tabs_state", Grant::LocalPages, Arm::Sync},
    {"terminal_profiles", Grant::LocalPages, Arm::Sync},
    {"terminal_resize", Grant::LocalPages, Arm::Sync},
    {"terminal_start", Grant::LocalPages, Arm::Sync},
    {"terminal_write", Grant::LocalPages, Arm::Sync},
    {"window_app", Grant::None, Arm::None},
    {"window_app_action", Grant::None, Arm::None},
    {"window_app_drag", Grant::None, Arm::None},
}};

static_assert(std::is_sorted(kCommands.begin(), kCommands.end(),
                             [](const Command& a, const Command& b) { return a.name < b.name; }),
              "the command list must stay in byte order of the names");

std::span<const Command> commands();

// The command of that exact name (byte for byte), or nullptr.
const Command* find_command(std::string_view name);

// The name with every underscore turned into a hyphen, as permission identifiers spell it.
std::string command_slug(std::string_view name);

bool granted_to_local_pages(const Command& c);
bool granted_to_portal(const Command& c);
bool granted_to_setup_page(const Command& c);

}  // namespace kova
