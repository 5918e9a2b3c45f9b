#pragma once
// The user's WireGuard configuration: the text the setup page imports, checked and read into a
// record. The text itself is what gets stored; every connect parses it again.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "platform/credential_store.hpp"

namespace kova {

// One section's keys (lower-cased) and values (case kept). Every key of the text is kept,
// whether or not anything reads it.
using WireGuardSection = std::map<std::string, std::string, std::less<>>;

// A parsed configuration. A record that parse_wireguard_config answers always has "privatekey"
// and "address" in its interface and "publickey" and "endpoint" in every peer, and at least one
// peer. Its keys (private, public, preshared) are WireGuard keys, its MTU (when there is one) a
// number from kLeastMtu to kGreatestMtu, and no item of its Address or DNS lists holds a control character: values
// wireproxy would refuse, or that would break the lines of its file, never get that far.
struct WireGuardConfig {
  WireGuardSection interface;           // the first [Interface] section
  std::vector<WireGuardSection> peers;  // every [Peer] section, in the order of the text
};

// Why a text is not a usable configuration; what() is the sentence shown to the user.
struct InvalidWireGuardConfig : CommandError {
  using CommandError::CommandError;
};

// The MTUs wireproxy can carry traffic with.
inline constexpr unsigned long kLeastMtu = 68;
inline constexpr unsigned long kGreatestMtu = 65475;

// Parses a configuration text (LF or CR LF line ends; "#" and ";" start a comment anywhere in a
// line; section names and keys in any case). Throws InvalidWireGuardConfig with one of:
//   "Unexpected line: <line>"  (a line without "=", or a key line before any section); a line
//                              that may hold a key is named by its number instead:
//                              "Unexpected line: line <n> (not shown: it may hold a key)"
//   "The config has no [Interface] section."
//   "The config has no PrivateKey."
//   "The config has no Address."
//   "The config has no [Peer] (server) section."
//   "A [Peer] has no PublicKey."
//   "A [Peer] has no Endpoint."
//   "The config's PrivateKey isn't a WireGuard key."
//   "The config's Address holds a control character."  (or DNS)
//   "The config's MTU isn't a number."
//   "The config's MTU must be from 68 to 65475."
//   "A [Peer]'s PublicKey isn't a WireGuard key."  (or PresharedKey)
// No sentence ever holds the value of a key.
WireGuardConfig parse_wireguard_config(std::string_view text);

// Whether the text is a WireGuard key: standard base64, with its padding, of exactly 32 bytes.
bool is_wireguard_key(std::string_view text);
// Whether the text holds a byte below 0x20 or 0x7F.
bool has_control_character(std::string_view text);
// The items of a comma-separated value (Address, DNS), each trimmed of white space (tabs
// included), empty ones dropped.
std::vector<std::string> list_items(std::string_view value);

// The value of key in a section, or an empty text when the section lacks it.
std::string section_value(const WireGuardSection& section, std::string_view key);

// The peer (its index in config.peers) that wg-quick would send a packet for the address (IPv4 or
// IPv6 text) to: the one whose AllowedIPs hold the longest prefix of the address, and of peers
// listing prefixes of the same length the later one. A peer without AllowedIPs gets no address
// (wg-quick gives it no route), an item without a prefix length is a host (/32, /128), and an
// item that is no address is passed over. None when no peer holds the address.
std::optional<std::size_t> routed_peer(const WireGuardConfig& config, std::string_view address);

// ---- The stored configuration -----------------------------------------------------------------
// The text is kept, exactly as imported, in the credential store entry of service "yvu.qor.kova"
// and user "wireguard". Every call below may block (store bus, unlock prompt): never call them on
// the GUI thread.

// Names the entry. Throws platform::CredentialError.
platform::CredentialEntry wireguard_credential();

// The stored text; none when nothing is stored and for every failure of the store alike, and
// while a forget is under way (see ForgetMark).
std::optional<std::string> stored_wireguard_config();

// Whether a configuration is stored. Throws CommandError kNoKeyring and a full stop when there is
// no Secret Service, kNoKeyring followed by why in parentheses and a full stop when the store
// can't be reached or read otherwise. The store's own text (a D-Bus error's) goes to standard error.
bool has_stored_wireguard_config();
inline constexpr std::string_view kNoKeyring =
    "kova keeps your WireGuard config in the system keyring (a Secret Service on D-Bus), and none answered";
// ... or throws kKeyringLocked when the user left the keyring locked.
inline constexpr std::string_view kKeyringLocked =
    "Your keyring stayed locked, so kova can't read its WireGuard config.";

// Marks the stored configuration as forgotten from the moment it is made until it is dropped:
// forget_config makes one before it stops the tunnel and drops it once the store has deleted the
// text, so that no connect reads the old configuration in between.
class ForgetMark {
 public:
  ForgetMark();
  ~ForgetMark();
  ForgetMark(const ForgetMark&) = delete;
  ForgetMark& operator=(const ForgetMark&) = delete;
};
// Whether a ForgetMark exists.
bool forget_under_way();

// Checks the text and stores it, replacing any earlier one. Throws CommandError: the parser's
// sentence (nothing stored), the store's text when the entry can't be named, or "Couldn't store
// the config: " and the store's text (the earlier configuration stays).
void store_wireguard_config(std::string_view text);

// Deletes the stored text; nothing stored counts as success. Throws CommandError with the store's
// text alone.
void delete_wireguard_config();

// The text a save has just stored, handed to the connect that follows it, so that this connect
// need not read back from the store what this same process wrote a moment before (the setup page
// connects as soon as its save succeeds). Only a store that succeeded hands a text over; it is
// taken once, lapses after kLifetime, and is wiped from memory when it is taken, replaced or
// dropped. A forget drops it, and a save that began before that forget hands nothing over: a
// forgotten configuration never comes back through here. Any thread.
class JustStored {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{10};

  JustStored() = default;
  ~JustStored();
  JustStored(const JustStored&) = delete;
  JustStored& operator=(const JustStored&) = delete;

  // Noted by a save when it arrives, before its store call waits its turn.
  std::uint64_t epoch() const;
  // The save's store is about to write: what was handed over before goes.
  void clear();
  // The store has the text: it is handed over, unless a forget came after `epoch` was noted.
  void put(std::string text, std::uint64_t epoch, Clock::time_point now = Clock::now());
  // A forget: drops the text and refuses what saves that began before it would hand over.
  void drop();
  // The text, once, while it is fresh; none otherwise.
  std::optional<std::string> take(Clock::time_point now = Clock::now());

 private:
  void wipe_locked();

  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  std::optional<std::string> text_;
  Clock::time_point stored_at_{};
};

// The program's hand-over between save_config and the connect.
JustStored& just_stored_config();

}  // namespace kova
