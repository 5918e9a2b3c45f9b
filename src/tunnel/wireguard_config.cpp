#include "wireguard_config.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "context/app_context.hpp"

namespace kova {
namespace {

// ---- UTF-8 text helpers -------------------------------------------------------------------

struct CodePoint {
  char32_t value = 0;
  std::size_t size = 1;  // bytes taken; an invalid byte is taken alone
  bool valid = false;
};

// Decodes the code point that starts at text[at].
CodePoint decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (size == 0 || lead > 0xF4 || at + size > text.size()) return {};
  char32_t value = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {};
    value = (value << 6) | (next & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[size] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, size, true};
}

// Decodes the code point that ends at text[end - 1].
CodePoint decode_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  CodePoint cp = decode_at(text, start);
  if (!cp.valid || start + cp.size != end) return {};
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const CodePoint cp = decode_at(text, begin);
    if (!cp.valid || !is_white_space(cp.value)) break;
    begin += cp.size;
  }
  while (end > begin) {
    const CodePoint cp = decode_before(text, end);
    if (!cp.valid || !is_white_space(cp.value)) break;
    end -= cp.size;
  }
  return text.substr(begin, end - begin);
}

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
    append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)));
  } else {
    append_utf8(out, c);
  }
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint cp = decode_at(text, at);
    if (cp.valid) {
      append_lower(out, cp.value);
    } else {
      out += text[at];  // an invalid byte passes through unchanged
    }
    at += cp.size;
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

void read_line(std::string_view line, std::vector<Section>& sections) {
  if (is_section_line(line)) {
    sections.push_back({to_lower(trim(line.substr(1, line.size() - 2))), {}});
    return;
  }
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos || sections.empty()) fail("Unexpected line: " + std::string(line));
  sections.back().keys.insert_or_assign(to_lower(trim(line.substr(0, equals))),
                                        std::string(trim(line.substr(equals + 1))));
}

std::vector<Section> read_sections(std::string_view text) {
  std::vector<Section> sections;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = clean_line(line);
    if (!line.empty()) read_line(line, sections);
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

}  // namespace

WireGuardConfig parse_wireguard_config(std::string_view text) {
  const std::vector<Section> sections = read_sections(text);
  WireGuardConfig config;
  config.interface = checked_interface(sections);
  config.peers = checked_peers(sections);
  return config;
}

std::string section_value(const WireGuardSection& section, std::string_view key) {
  const auto found = section.find(key);
  return found == section.end() ? std::string() : found->second;
}

// ---- The stored configuration -----------------------------------------------------------------

namespace {
constexpr std::string_view kCredentialUser = "wireguard";
constexpr std::string_view kCredentialLabel = "kova WireGuard configuration";
}  // namespace

platform::CredentialEntry wireguard_credential() {
  return platform::CredentialEntry(std::string(kIdentifier), std::string(kCredentialUser));
}

std::optional<std::string> stored_wireguard_config() {
  try {
    return wireguard_credential().read();
  } catch (const platform::CredentialError&) {
    return std::nullopt;  // a store that can't be read looks like an empty one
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
    throw CommandError(std::string("Couldn't store the config: ") + e.what());
  }
}

void delete_wireguard_config() {
  const platform::CredentialEntry entry = open_credential();
  try {
    entry.remove();
  } catch (const platform::CredentialError& e) {
    throw CommandError(e.what());
  }
}

}  // namespace kova
