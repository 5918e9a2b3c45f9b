#pragma once
// SSH key installation: the portal hands over key pairs and a client configuration, and they are
// written into the user's .ssh folder. Nothing the user had there is lost: a file with other
// content is set aside under a backup name before the new one takes its place, and a file whose
// content is already right is not touched. Qt-free.
//
// How files are written: the new content is complete and synced in a temporary file of the
// folder (created exclusively, 0600) before the old file is set aside; the temporary file is then
// renamed in and the folder synced. Private keys and the config are 0600 from their first byte,
// public keys 0644. Nothing is written through a link: a link in the place of a file is set aside
// like a file (the .ssh folder itself may be a link).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"

namespace kova::ssh {

// One key as the page sends it; a member that is missing or not a string is the empty text.
struct SshKey {
  std::string name;
  std::string private_key;
  std::string public_key;
};

// The elements of the page's "keys" array; an element that is not an object is a key of three
// empty texts (which is then skipped).
std::vector<SshKey> keys_from_json(const fw::Json& keys);

// A name that may become a file of the .ssh folder: ASCII letters, digits and ". _ @ + -", not
// one of the files ssh keeps there itself, and not ending in ".pub".
bool is_valid_key_name(std::string_view name);

// Empty, or nothing but Unicode white space.
bool is_blank(std::string_view text);

// "/home/" + user + "/.ssh/" becomes "~/.ssh/" wherever the user name holds no white space.
std::string rewrite_home_paths(std::string_view config);

// The text with one "\n" appended unless it already ends in one.
std::string with_final_newline(std::string_view text);

// Where and when the installation runs; tests give their own.
struct SshEnvironment {
  // The user's home folder; none when there is none ("No user profile folder.").
  std::optional<std::filesystem::path> home;
  // The current Unix time in whole seconds, for backup names.
  std::function<std::int64_t()> unix_seconds;
};

// The program's environment: the home folder of platform/folders and the system clock.
SshEnvironment system_ssh_environment();

// Installs the accepted keys in order and then the config (when it is a string that is not
// blank); answers the count of accepted keys, those already in place included. Throws
// CommandError with the sentence of the first failure; what was written before it stays.
std::uint32_t ssh_install(const SshEnvironment& env, const std::vector<SshKey>& keys,
                          const std::optional<std::string>& config);

// Writes text (with a final newline) as the folder's file name, setting an existing file with
// other content aside first. mode is the new file's permission bits. Throws CommandError:
// name + ": couldn't keep the old one (" + error + ")" or name + ": " + error.
void write_with_backup(const std::filesystem::path& folder, const std::string& name, std::string_view text,
                       unsigned mode, const std::function<std::int64_t()>& unix_seconds);

}  // namespace kova::ssh
