#pragma once
// Terminal tabs without Qt: choosing a tab's profile, its page address, the start of its shell
// with the check that catches a tab closed or started meanwhile, input and size changes, and
// whether a tab closes when its shell ends. terminal_tabs.hpp carries these out on the program's
// windows; the tests drive them directly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/invoke.hpp"
#include "framework/json.hpp"
#include "tabs/tab_registry.hpp"
#include "terminal/sessions.hpp"

namespace kova::terminal {

// RFC 3986 unreserved bytes stay; every other byte of the UTF-8 text becomes "%" and two
// upper-case hexadecimal digits.
std::string percent_encode_component(std::string_view text);

// What a start needs of a profile.
struct ProfileFacts {
  std::string command_line;
  std::optional<std::string> directory;
  std::string name;
};
// The first profile of the document with that id that has a string "commandline".
std::optional<ProfileFacts> find_terminal_profile(const fw::Json& document, const std::string& id);

// The profile a new tab opens: the id given, else the document's default. Throws CommandError
// "No such profile".
struct TabProfile {
  std::string id;
  std::string name;  // "Terminal" when the profile has no string name
  bool fixed_title = false;
};
TabProfile choose_tab_profile(const fw::Json& document, const std::optional<std::string>& id);

// "terminal.html?tab=<label>&profile=<id>", both percent-encoded.
std::string terminal_page_path(const std::string& label, const std::string& profile_id);
// The registry entry of a new terminal tab: no session, titled after the profile, not ready.
TabEntry terminal_tab_entry(const std::string& label, const TabProfile& profile);

// What terminal_start uses; the tests put their own pieces in.
struct StartSteps {
  std::function<fw::Json()> profiles;
  std::function<std::uint64_t(StartRequest)> start = start_terminal;
  std::function<void(std::uint64_t)> kill = kill_terminal;
  // Runs after the shell has started, before the tab is checked again (a seam for tests).
  std::function<void()> between_checks;
};

// Starts the shell of a terminal tab and records its session in the tab; answers {"name",
// "profile"}. Throws CommandError: "No such tab", "Already started", "Not a terminal", "That
// profile is gone from Windows Terminal's settings", "Already started, or the tab is gone" (the
// new shell is killed then), or the start's own sentence. on_exit is called on the session's
// exit waiter with the session id stored for the tab (0 when none was stored yet).
fw::Json start_tab_terminal(TabRegistry& registry, const std::string& tab, std::uint16_t cols, std::uint16_t rows,
                            std::shared_ptr<fw::Channel> output, std::function<void(std::uint64_t)> on_exit,
                            const StartSteps& steps);

// Input and size changes for the tab's session; a tab without one ignores them.
void write_tab_terminal(TabRegistry& registry, const std::string& tab, const std::string& data);
void resize_tab_terminal(TabRegistry& registry, const std::string& tab, std::uint16_t cols, std::uint16_t rows);

// Whether a tab closes now that a shell of it has ended: not when the tab runs another session
// (the shell was a second start that lost), else yes (a tab that is gone closes as nothing).
bool exited_tab_closes(TabRegistry& registry, const std::string& label, std::uint64_t session);

}  // namespace kova::terminal
