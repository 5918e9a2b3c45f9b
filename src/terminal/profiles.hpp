#pragma once
// Terminal profiles: the user's terminal settings file (JSON with comments and trailing commas)
// read afresh on every call and turned into one document, {"defaultProfile", "profiles",
// "schemes"}: the profiles kova can start, with their defaults filled in, in display order, and
// the two SSH host profiles after them. Without a usable settings file the built-in shells are
// offered: the user's login shell, /bin/sh, and pwsh when it is on the PATH.
//
// Everything here is a function of the settings text and the environment, passed in as a map so
// that callers (and tests) decide what is set; only the file lookup, the PATH search and the
// passwd fallbacks touch the system. No state, no lock.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"

namespace kova {

namespace wt {

using Environment = std::map<std::string, std::string, std::less<>>;

// Ids of the built-in shells: a settings profile with one of these "guid"s and no "commandline"
// runs that shell.
inline constexpr std::string_view kLoginShellGuid = "{3f6e1c2a-8b4d-5e07-a1c9-6d2b0f4e7a15}";
inline constexpr std::string_view kPosixShellGuid = "{9a0d4e7b-2c6f-5b18-8e3a-c5f1d7b2049e}";
inline constexpr std::string_view kPwshGuid = "{c7b25f90-4e1d-5a3c-9f6b-0e8a2d4c1b73}";
inline constexpr std::string_view kPwshSource = "Windows.Terminal.PowershellCore";
inline constexpr std::string_view kWslSource = "Windows.Terminal.Wsl";

// The SSH hosts that get a profile of their own, in this order.
inline constexpr std::string_view kSshHostAliases[] = {"qor", "skerlin"};

// The variables of this process.
Environment process_environment();

// The settings file's three places, relative to $LOCALAPPDATA when it is set, else to the XDG
// data home ($XDG_DATA_HOME when absolute, else $HOME/.local/share, else the passwd home's).
std::vector<std::filesystem::path> settings_candidates(const Environment& env);
// The first candidate that is a regular file (a folder does not count).
std::optional<std::filesystem::path> find_settings_file(const Environment& env);

// Drops line and block comments, and commas that stand before a closing "]" or "}" (white space
// and comments between them allowed); string contents are left alone.
std::string strip_json_comments(std::string_view text);

// Replaces each "%NAME%" by the variable's value when it is set and valid UTF-8; everything else
// ("%%", a lone "%", unknown names) keeps its text. %USERPROFILE%, unless set itself, is the
// home folder.
std::string expand_env_vars(std::string_view text, const Environment& env);

// The settings text as JSON: leading byte-order marks removed, comments and trailing commas
// stripped, then parsed strictly. Nothing for text that is not UTF-8 or does not parse.
std::optional<fw::Json> parse_settings(std::string_view text);

// The profile's string value of key; only when the profile lacks the key, the defaults' string
// value. A value of another type gives nothing (and hides the default).
std::optional<std::string> profile_string(const fw::Json& profile, const fw::Json& defaults, std::string_view key);

// One profile as kova uses it, or nothing when it is hidden, a WSL profile, or has no command
// line the rules can find.
std::optional<fw::Json> terminal_profile_view(const fw::Json& profile, const fw::Json& defaults,
                                              const Environment& env);

// The document for the given settings text (nothing: no settings file).
fw::Json terminal_profiles_from(const std::optional<std::string>& settings_text, const Environment& env);
// The document for the settings file that env points to.
fw::Json terminal_profiles_for(const Environment& env);
// The document for this process's environment. Never fails.
fw::Json read_terminal_profiles();

}  // namespace wt

}  // namespace kova
