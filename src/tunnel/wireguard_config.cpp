#include "tunnel/wireguard_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>

#include <locale.h>
#include <string.h>
#include <wctype.h>

#include <cstdint>

#include "context/app_context.hpp"
#include "core/text.hpp"

namespace kova {
namespace {

// ---- UTF-8 text helpers -------------------------------------------------------------------

std::string_view trim(std::string_view text) { return kova::text::trim_white_space(text); }

// The C.UTF-8 locale's case table, which covers all of Unicode's simple lower-case mappings.
locale_t unicode_ctype() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  } else if (c == 0x130) {  // capital I with dot above: "i" and a combining dot
    out += "i\xCC\x87";
  } else if (const locale_t locale = unicode_ctype()) {
    kova::text::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)));
  } else {
    kova::text::append_utf8(out, c);
  }
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const kova::text::Scalar s = kova::text::decode_utf8(text, at);
    if (s.valid) {
      append_lower(out, s.value);
    } else {
      out += text[at];  // an invalid byte passes through unchanged
    }
    at += s.length;
  }
  return out;
}

// ---- Lines and sections ----------------------------------------------------------------------

// A line with its comment cut off ("#" or ";", whichever comes first) and trimmed.
std::string_view clean_line(std::string_view line) {
  const std::size_t comment = line.find_first_of("#;");
  if (comment != std::string_view::npos) line = line.substr(0, comment);
  return trim(line);
}

bool is_section_line(std::string_view line) { return line.size() >= 2 && line.front() == '[' && line.back() == ']'; }

struct Section {
  std::string name;  // lower-cased
  WireGuardSection keys;
};

[[noreturn]] void fail(std::string sentence) { throw InvalidWireGuardConfig(std::move(sentence)); }

bool is_base64_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whether a line may hold a key or a piece of one: ten or more base64 letters in a row (a key is
// 44 characters; a key's name, "PrivateKey", is caught too, its value perhaps beside it). A
// shorter run tells too little of a 256-bit key to matter, and short words stay readable.
bool may_hold_key(std::string_view line) {
  constexpr std::size_t kRun = 10;
  std::size_t run = 0;
  for (const char c : line) {
    run = is_base64_letter(c) ? run + 1 : 0;
    if (run >= kRun) return true;
  }
  return false;
}

// A line as an error may show it: as it stands, or by its number alone (counted from 1, blank
// and comment lines included) when it may hold a key, so that no secret reaches the screen.
std::string shown_line(std::string_view line, std::size_t number) {
  if (may_hold_key(line)) return "line " + std::to_string(number) + " (not shown: it may hold a key)";
  return std::string(line);
}

void read_line(std::string_view line, std::size_t number, std::vector<Section>& sections) {
  if (is_section_line(line)) {
    sections.push_back({to_lower(trim(line.substr(1, line.size() - 2))), {}});
    return;
  }
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos || sections.empty()) fail("Unexpected line: " + shown_line(line, number));
  sections.back().keys.insert_or_assign(to_lower(trim(line.substr(0, equals))),
                                        std::string(trim(line.substr(equals + 1))));
}

std::vector<Section> read_sections(std::string_view text) {
  std::vector<Section> sections;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = clean_line(line);
    if (!line.empty()) read_line(line, number, sections);
  }
  return sections;
}

bool has(const WireGuardSection& section, std::string_view key) { return section.find(key) != section.end(); }

WireGuardSection checked_interface(const std::vector<Section>& sections) {
  for (const Section& section : sections) {
    if (section.name != "interface") continue;
    if (!has(section.keys, "privatekey")) fail("The config has no PrivateKey.");
    if (!has(section.keys, "address")) fail("The config has no Address.");
    return section.keys;
  }
  fail("The config has no [Interface] section.");
}

std::vector<WireGuardSection> checked_peers(const std::vector<Section>& sections) {
  std::vector<WireGuardSection> peers;
  for (const Section& section : sections) {
    if (section.name == "peer") peers.push_back(section.keys);
  }
  if (peers.empty()) fail("The config has no [Peer] (server) section.");
  for (const WireGuardSection& peer : peers) {
    if (!has(peer, "publickey")) fail("A [Peer] has no PublicKey.");
    if (!has(peer, "endpoint")) fail("A [Peer] has no Endpoint.");
  }
  return peers;
}

// ---- Values --------------------------------------------------------------------------------
// What wireproxy reads from the values kova hands it: every key base64 of exactly 32 bytes, the
// MTU a number it can use, and list items without a control character (one would break the
// file's lines). A key's value is never put into a sentence.

void check_key(const WireGuardSection& section, std::string_view key, std::string_view owner) {
  const auto found = section.find(key);
  if (found == section.end() || is_wireguard_key(found->second)) return;
  fail(std::string(owner) + " isn't a WireGuard key.");
}

void check_list(const WireGuardSection& section, std::string_view key, std::string_view key_name) {
  const auto found = section.find(key);
  if (found == section.end()) return;
  for (const std::string& item : list_items(found->second)) {
    if (has_control_character(item)) fail("The config's " + std::string(key_name) + " holds a control character.");
  }
}

// The MTU: wireproxy's network stack sends no IPv4 packet on a link under IPv4's least MTU, 68,
// and its WireGuard device sends no packet whose message would not fit one UDP datagram over
// IPv4 (65,507 bytes, 32 of them the message's own header and tag): outside these bounds the
// tunnel comes up and carries nothing.
void check_mtu(const WireGuardSection& section) {
  const auto found = section.find("mtu");
  if (found == section.end()) return;
  const std::string& value = found->second;
  const bool digits = !value.empty() && value.size() <= 9 &&
                      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) fail("The config's MTU isn't a number.");
  const unsigned long mtu = std::stoul(value);
  if (mtu < kLeastMtu || mtu > kGreatestMtu)
    fail("The config's MTU must be from " + std::to_string(kLeastMtu) + " to " + std::to_string(kGreatestMtu) + ".");
}

void check_values(const WireGuardConfig& config) {
  check_key(config.interface, "privatekey", "The config's PrivateKey");
  check_list(config.interface, "address", "Address");
  check_list(config.interface, "dns", "DNS");
  check_mtu(config.interface);
  for (const WireGuardSection& peer : config.peers) {
    check_key(peer, "publickey", "A [Peer]'s PublicKey");
    check_key(peer, "presharedkey", "A [Peer]'s PresharedKey");
  }
}

}  // namespace

bool is_wireguard_key(std::string_view text) {
  // 32 bytes are 43 letters (the last holding two bits of padding) and one "=".
  return text.size() == 44 && text.back() == '=' &&
         std::all_of(text.begin(), text.end() - 1, [](char c) { return is_base64_letter(c); });
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::vector<std::string> list_items(std::string_view value) {
  std::vector<std::string> items;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim(value.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

WireGuardConfig parse_wireguard_config(std::string_view text) {
  const std::vector<Section> sections = read_sections(text);
  WireGuardConfig config;
  config.interface = checked_interface(sections);
  config.peers = checked_peers(sections);
  check_values(config);
  return config;
}

std::string section_value(const WireGuardSection& section, std::string_view key) {
  const auto found = section.find(key);
  return found == section.end() ? std::string() : found->second;
}

// ---- Routing as wg-quick does ------------------------------------------------------------------

namespace {

// An address as 16 bytes: IPv4 in its IPv6-mapped form, so that one prefix test serves both.
struct Address {
  std::array<unsigned char, 16> bytes{};
  bool v6 = false;
};

std::optional<Address> read_address(std::string_view text) {
  const std::string item(trim(text));
  Address address;
  if (::inet_pton(AF_INET6, item.c_str(), address.bytes.data()) == 1) {
    address.v6 = true;
    return address;
  }
  address.bytes[10] = address.bytes[11] = 0xff;
  if (::inet_pton(AF_INET, item.c_str(), address.bytes.data() + 12) == 1) return address;
  return std::nullopt;
}

struct Prefix {
  Address address;
  int bits = 0;  // of the address as written: up to 32 for IPv4, 128 for IPv6
};

std::optional<Prefix> read_prefix(std::string_view item) {
  const std::size_t slash = item.find('/');
  const auto address = read_address(item.substr(0, slash));
  if (!address) return std::nullopt;
  const int most = address->v6 ? 128 : 32;
  if (slash == std::string_view::npos) return Prefix{*address, most};
  const std::string_view length = trim(item.substr(slash + 1));
  if (length.empty() || length.size() > 3 ||
      !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int bits = std::stoi(std::string(length));
  if (bits > most) return std::nullopt;
  return Prefix{*address, bits};
}

bool holds(const Prefix& prefix, const Address& address) {
  if (prefix.address.v6 != address.v6) return false;
  const int bits = prefix.bits + (address.v6 ? 0 : 96);
  for (int bit = 0; bit < bits; ++bit) {
    const auto mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((prefix.address.bytes[bit / 8] & mask) != (address.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::size_t> routed_peer(const WireGuardConfig& config, std::string_view address_text) {
  const auto address = read_address(address_text);
  if (!address) return std::nullopt;
  std::optional<std::size_t> found;
  int longest = -1;
  for (std::size_t peer = 0; peer < config.peers.size(); ++peer) {
    for (const std::string& item : list_items(section_value(config.peers[peer], "allowedips"))) {
      const auto prefix = read_prefix(item);
      if (prefix && prefix->bits >= longest && holds(*prefix, *address)) {
        longest = prefix->bits;
        found = peer;
      }
    }
  }
  return found;
}

// ---- The stored configuration -----------------------------------------------------------------

namespace {
constexpr std::string_view kCredentialUser = "wireguard";
constexpr std::string_view kCredentialLabel = "kova WireGuard configuration";
}  // namespace

platform::CredentialEntry wireguard_credential() {
  return platform::CredentialEntry(std::string(kIdentifier), std::string(kCredentialUser));
}

namespace {
std::atomic<int> forgets_under_way{0};
}  // namespace

ForgetMark::ForgetMark() { forgets_under_way.fetch_add(1); }
ForgetMark::~ForgetMark() { forgets_under_way.fetch_sub(1); }
bool forget_under_way() { return forgets_under_way.load() > 0; }

namespace {
// The store's own words go to standard error only: the pages get kova's sentence.
void log_store_detail(const platform::CredentialError& e) {
  if (!e.detail().empty()) std::fprintf(stderr, "Keyring: %s (%s)\n", e.what(), e.detail().c_str());
}
}  // namespace

std::optional<std::string> stored_wireguard_config() {
  if (forget_under_way()) return std::nullopt;
  try {
    return wireguard_credential().read();
  } catch (const platform::CredentialError& e) {
    log_store_detail(e);
    return std::nullopt;  // a store that can't be read looks like an empty one
  }
}

bool has_stored_wireguard_config() {
  if (forget_under_way()) return false;
  try {
    return wireguard_credential().read().has_value();
  } catch (const platform::CredentialLocked&) {
    throw CommandError(std::string(kKeyringLocked));
  } catch (const platform::CredentialUnavailable& e) {
    log_store_detail(e);
    throw CommandError(std::string(kNoKeyring) + ".");
  } catch (const platform::CredentialError& e) {
    log_store_detail(e);
    throw CommandError(std::string(kNoKeyring) + " (" + e.what() + ").");
  }
}

namespace {
platform::CredentialEntry open_credential() {
  try {
    return wireguard_credential();
  } catch (const platform::CredentialError& e) {
    throw CommandError(e.what());
  }
}
}  // namespace

void store_wireguard_config(std::string_view text) {
  parse_wireguard_config(text);
  const platform::CredentialEntry entry = open_credential();
  try {
    entry.write(text, kCredentialLabel);
  } catch (const platform::CredentialError& e) {
    log_store_detail(e);
    throw CommandError(std::string("Couldn't store the config: ") + e.what());
  }
}

void delete_wireguard_config() {
  const platform::CredentialEntry entry = open_credential();
  try {
    entry.remove();
  } catch (const platform::CredentialError& e) {
    log_store_detail(e);
    throw CommandError(e.what());
  }
}

// ---- The hand-over from a save to the connect ---------------------------------------------------

JustStored::~JustStored() { wipe_locked(); }

std::uint64_t JustStored::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void JustStored::clear() {
  std::lock_guard lock(mutex_);
  wipe_locked();
}

void JustStored::put(std::string text, std::uint64_t epoch, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  wipe_locked();
  if (epoch != epoch_) {
    ::explicit_bzero(text.data(), text.size());
    return;
  }
  text_ = std::move(text);
  stored_at_ = now;
}

void JustStored::drop() {
  std::lock_guard lock(mutex_);
  ++epoch_;
  wipe_locked();
}

std::optional<std::string> JustStored::take(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> taken;
  if (text_ && now - stored_at_ < kLifetime) taken = *text_;
  wipe_locked();
  return taken;
}

void JustStored::wipe_locked() {
  if (!text_) return;
  ::explicit_bzero(text_->data(), text_->size());
  text_.reset();
}

JustStored& just_stored_config() {
  static JustStored* handed = new JustStored;  // never destroyed: a store job may still end
  return *handed;
}

}  // namespace kova
