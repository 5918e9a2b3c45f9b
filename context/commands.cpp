/*
 * Looks commands up in the sorted command list and maps each command's grant onto the capabilities
 * that allow it.
 */
#include "context/commands.hpp"

#include <algorithm>

namespace kova {

std::span<const Command> commands() { return kCommands; }

// Binary search that relies on the byte order the header's static_assert checks; the name
// comparison turns a neighbouring entry into nullptr.
const Command* find_command(std::string_view name) {
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const Command& c, std::string_view n) { return c.name < n; });
  return it != kCommands.end() && it->name == name ? &*it : nullptr;
}

std::string command_slug(std::string_view name) {
  std::string slug(name);
  std::replace(slug.begin(), slug.end(), '_', '-');
  return slug;
}

bool granted_to_local_pages(const Command& c) { return c.grant == Grant::LocalPages || c.grant == Grant::Both; }
bool granted_to_portal(const Command& c) { return c.grant == Grant::Portal || c.grant == Grant::Both; }
// Both does not include the setup page; only SetupPage grants it.
bool granted_to_setup_page(const Command& c) { return c.grant == Grant::SetupPage; }

}  // namespace kova
