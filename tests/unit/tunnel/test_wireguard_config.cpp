// Parsing the WireGuard configuration text: the records it gives and the sentences it refuses with.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tunnel/wireguard_config.hpp"

namespace {

using kova::WireGuardConfig;
using kova::WireGuardSection;

// The smallest usable configuration, for cases that vary one thing around it.
constexpr const char* kMinimal =
    "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey "
    "= a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nEndpoint = vpn.example:51820\n";

// The record kMinimal should parse to: key names come back lower-cased ("PrivateKey" becomes
// "privatekey") and values as written. describe prints a section in its own iteration order, so
// comparisons also check that order; the keys here are listed alphabetically.
WireGuardConfig minimal() {
  // The first brace holds the interface section, the second the list of peers, here with exactly
  // one section.
  return {{{"address", "10.0.0.2/32"}, {"privatekey", "a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE="}},
          {{{"endpoint", "vpn.example:51820"}, {"publickey", "a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE="}}}};
}

// One table row. The name goes into SCOPED_TRACE so a failure says which text failed.
struct Case {
  const char* name;
  std::string text;
  // When this holds a string, the parse must throw InvalidWireGuardConfig whose what() equals it
  // character for character.
  std::variant<WireGuardConfig, std::string> expected;  // the record, or the refusal's sentence
};

// minimal() with one interface entry set or overwritten. The key must be given lower-case, as the
// parser stores it: "mtu" for the text's "MTU = 68".
WireGuardConfig with_interface_key(const std::string& key, const std::string& value) {
  WireGuardConfig config = minimal();
  config.interface[key] = value;
  return config;
}

std::vector<Case> cases() {
  // A complete, valid peer block, appended after interfaces that vary so those rows can fail only
  // on the interface part.
  const std::string peer =
      "[Peer]\nPublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nEndpoint = vpn.example:51820\n";
  return {
      // The seven refusals.
      {"empty", "", "The config has no [Interface] section."},
      {"comments_only", "# a comment\n; another\n   \n", "The config has no [Interface] section."},
      {"peer_only", peer, "The config has no [Interface] section."},
      {"no_private_key", "[Interface]\nAddress = 10.0.0.2/32\n" + peer, "The config has no PrivateKey."},
      {"no_address", "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\n" + peer,
       "The config has no Address."},
      {"no_peer", "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = a\n",
       "The config has no [Peer] (server) section."},
      {"peer_without_public_key",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = a\n[Peer]\nEndpoint = e\n",
       "A [Peer] has no PublicKey."},
      {"second_of_three_peers_without_endpoint",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = a\n" + peer +
           "[Peer]\nPublicKey = a292YSB0ZXN0IDJuZCBwdWJsaWMga2V5IDMyIGJ5dGU=\n" + peer,
       "A [Peer] has no Endpoint."},
      {"garbage_line", std::string(kMinimal) + "  garbage  # note\n", "Unexpected line: garbage"},
      {"key_before_any_section",
       "PrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE= ; note\n" + std::string(kMinimal),
       "Unexpected line: line 1 (not shown: it may hold a key)"},
      // A secret never reaches the screen through an error, wherever it stands and however the
      // line is mangled: such a line is named by its number (blank and comment lines count).
      {"bare_key_before_any_section",
       "# my laptop\n\na227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\n" + std::string(kMinimal),
       "Unexpected line: line 3 (not shown: it may hold a key)"},
      {"bare_key_in_a_section_without_its_padding",
       std::string(kMinimal) + "\r\n[Peer]\r\na220VBN0ASU9WEPsnQWfdGUga2V5LCAzMiBieXRlcyE\r\n",
       "Unexpected line: line 9 (not shown: it may hold a key)"},
      {"piece_of_a_key", "[Interface]\nPrivateKey = a220VBN0ASU9WEPsnQWf\ndGUga2V5LC\nAzMiBieXRlcyE=\n",
       "Unexpected line: line 3 (not shown: it may hold a key)"},
      {"key_run_into_a_header", "[Interface]PrivateKey = c2QbohP1DHmpiO==\n" + std::string(kMinimal),
       "Unexpected line: line 1 (not shown: it may hold a key)"},
      {"preshared_key_before_any_section", "presharedKEY=c2VjcmV0\n" + std::string(kMinimal),
       "Unexpected line: line 1 (not shown: it may hold a key)"},
      {"key_without_equals", "[Peer]PrivateKeyc2VjcmV0\n" + std::string(kMinimal),
       "Unexpected line: line 1 (not shown: it may hold a key)"},
      {"short_words_are_shown", "Endpoint = vpn.example.net:51820\n" + std::string(kMinimal),
       "Unexpected line: Endpoint = vpn.example.net:51820"},
      {"first_interface_counts",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\n[Interface]\nPrivateKey = "
       "a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = a\n" +
           peer,
       "The config has no Address."},
      {"other_sections_must_be_well_formed", std::string(kMinimal) + "[Extra]\nnot a pair\n",
       "Unexpected line: not a pair"},
      {"lone_bracket_is_no_section", std::string(kMinimal) + "[\n", "Unexpected line: ["},

      // Accepted texts.
      {"minimal", kMinimal, minimal()},
      {"crlf_line_ends",
       "[Interface]\r\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\r\nAddress = "
       "10.0.0.2/32\r\n[Peer]\r\nPublicKey = "
       "a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\r\nEndpoint = vpn.example:51820\r\n",
       minimal()},
      {"comments_with_hash_and_semicolon",
       "# exported by the server\n[Interface] ; mine\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE= # "
       "secret\nAddress = 10.0.0.2/32 ; home\n"
       "[Peer]#server\nPublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=;\nEndpoint = vpn.example:51820 # "
       "there\n",
       minimal()},
      {"names_and_keys_in_any_case",
       "[ INTERFACE ]\nPRIVATEKEY=a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\naddress=10.0.0.2/32\n[peer]\nPublicKEY "
       "  =   a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nENDPOINT = "
       "vpn.example:51820",
       minimal()},
      {"values_keep_case_and_every_equals_after_the_first",
       std::string(kMinimal) + "[Interface]\n" +
           "[Peer]\nPublicKey = a292YSB0ZXN0IDJuZCBwdWJsaWMga2V5IDMyIGJ5dGU=\nEndpoint = Host.Example:1\n",
       WireGuardConfig{
           minimal().interface,
           {minimal().peers[0],
            {{"endpoint", "Host.Example:1"}, {"publickey", "a292YSB0ZXN0IDJuZCBwdWJsaWMga2V5IDMyIGJ5dGU="}}}}},
      {"empty_value_counts_as_present",
       "[Interface]\nPrivateKey "
       "=a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress=\n[Peer]\nPublicKey="
       "a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nEndpoint=",
       WireGuardConfig{{{"address", ""}, {"privatekey", "a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE="}},
                       {{{"endpoint", ""}, {"publickey", "a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE="}}}}},
      // Values wireproxy would refuse, or that would break the lines of its file.
      {"mtu_not_a_number",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\nMTU = 1420 "
       "bytes\n" +
           peer,
       "The config's MTU isn't a number."},
      {"empty_mtu",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\nMTU =\n" + peer,
       "The config's MTU isn't a number."},
      // An MTU wireproxy comes up with and then carries nothing: under IPv4's least, or too big
      // for a WireGuard message in one UDP datagram.
      {"mtu_0",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\nMTU = 0\n" +
           peer,
       "The config's MTU must be from 68 to 65475."},
      {"mtu_67",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\nMTU = 67\n" +
           peer,
       "The config's MTU must be from 68 to 65475."},
      {"mtu_65476",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\nMTU = 65476\n" +
           peer,
       "The config's MTU must be from 68 to 65475."},
      {"mtu_of_nine_digits",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\nMTU = "
       "999999999\n" +
           peer,
       "The config's MTU must be from 68 to 65475."},
      {"mtu_68",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\nMTU = 68\n" +
           peer,
       with_interface_key("mtu", "68")},
      {"mtu_65475",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\nMTU = 65475\n" +
           peer,
       with_interface_key("mtu", "65475")},
      {"mtu_with_a_leading_zero",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\nMTU = 01420\n" +
           peer,
       with_interface_key("mtu", "01420")},
      {"tab_inside_an_address_item",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\t10.0.0.3/32\n" +
           peer,
       "The config's Address holds a control character."},
      {"control_character_in_a_dns_item",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\nDNS = 1.1.1.1, "
       "x\x1by\n" +
           peer,
       "The config's DNS holds a control character."},
      {"tabs_between_list_items_are_white_space",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = "
       "10.0.0.2/32,\t10.0.0.3/32\nDNS =\t1.1.1.1\t,\t1.0.0.1\n" +
           peer,
       WireGuardConfig{{{"address", "10.0.0.2/32,\t10.0.0.3/32"},
                        {"dns", "1.1.1.1\t,\t1.0.0.1"},
                        {"privatekey", "a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE="}},
                       minimal().peers}},
      {"second_interface_is_dropped",
       std::string(kMinimal) + "[Interface]\n" +
           "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = b\n",
       minimal()},
      {"address_twice_in_one_section",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.1/32\nAddress = "
       "10.0.0.2/32\n" +
           peer,
       minimal()},
      {"peer_before_interface",
       peer + "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\n",
       minimal()},
      {"unread_keys_and_sections_are_kept_or_dropped",
       "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.0.0.2/32\nListenPort = "
       "51820\n[Other]\nx = y\n" +
           peer + "AllowedIPs = 0.0.0.0/0, ::/0\n",
       WireGuardConfig{with_interface_key("listenport", "51820").interface,
                       {{{"allowedips", "0.0.0.0/0, ::/0"},
                         {"endpoint", "vpn.example:51820"},
                         {"publickey", "a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE="}}}}},
      // Unicode: no-break spaces and ideographic spaces are white space; the Kelvin sign lower-cases to "k".
      {"unicode_white_space_and_case",
       "\xC2\xA0[Interface]\xE3\x80\x80\nPRIVATE\xE2\x84\xAA"
       "EY = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\xC2\xA0\nAddress = 10.0.0.2/32\n" +
           peer,
       minimal()},
  };
}

// Flattens a section to "{key=value; ...; }", or "{}" when empty, so a failed EXPECT_EQ prints
// both records readably.
std::string describe(const WireGuardSection& section) {
  std::string out = "{";
  for (const auto& [key, value] : section) out += key + "=" + value + "; ";
  return out + "}";
}

// The interface goes first, then one line per peer in order, so the number and order of peers both
// affect equality.
std::string describe(const WireGuardConfig& config) {
  std::string out = "interface " + describe(config.interface) + "\n";
  for (const WireGuardSection& peer : config.peers) out += "peer " + describe(peer) + "\n";
  return out;
}

// Every row runs in one test, and SCOPED_TRACE tells the rows apart. Only InvalidWireGuardConfig
// is caught here; any other exception escapes to gtest, which fails the test.
TEST(WireGuardConfig, ParsesOrRefusesEachText) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    if (const auto* expected = std::get_if<WireGuardConfig>(&c.expected)) {
      try {
        // Both sides go through describe, so the records are compared as their printed text.
        EXPECT_EQ(describe(kova::parse_wireguard_config(c.text)), describe(*expected));
      } catch (const kova::InvalidWireGuardConfig& e) {
        // A refusal where a record was expected is reported with its sentence, not rethrown, so
        // the loop goes on to the next row.
        ADD_FAILURE() << "refused with: " << e.what();
      }
    } else {
      try {
        const WireGuardConfig config = kova::parse_wireguard_config(c.text);
        // Reached only when a refusal was expected. The whole accepted record is printed to show
        // what slipped through.
        ADD_FAILURE() << "accepted:\n" << describe(config);
      } catch (const kova::InvalidWireGuardConfig& e) {
        // The sentence must match exactly; a different refusal counts as a failure.
        EXPECT_EQ(std::string(e.what()), std::get<std::string>(c.expected));
      }
    }
  }
}

// Every key is base64 of exactly 32 bytes; a refusal names the key and never shows its value.
TEST(WireGuardConfig, KeysAreCheckedAndNeverShown) {
  // "padding left off" takes the first 43 of good's 44 characters, dropping the final '='. The 31-
  // and 33-byte values are also 44 characters long, so the check must rest on the decoded length
  // and padding, not the text's length.
  const std::string good = "a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=";
  const struct {
    const char* name;
    std::string value;
    bool accepted;
  } values[] = {
      {"good", good, true},
      {"another good one", "a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=", true},
      {"31 bytes", "b3RoZXIgcHVibGljIGtleSBmb3IgdGhlIHRlc3QgMw==", false},
      {"33 bytes", "a220VBN0ASU9WEPsnQWfdGUga2V5LCAzMiBieXRlcyEh", false},
      {"34 bytes", "ZGVtbyBwcml2YXRlIGtleSwgbm90IGEgcmVhbCBvbmUhIQ==", false},
      {"short", "cHJpdmF0ZQ==", false},
      {"padding left off", good.substr(0, 43), false},
      {"not base64", "a220VBN0ASU9WEPsnQWfdGUga2V5LCAzMiBieXRlcy*=", false},
      {"url-safe letters", "a220VBN0ASU9WEPsnQWfdGUga2V5LCAzMiBieXRlc-_=", false},
      {"empty", "", false},
  };
  // Each builder puts the tested value in one key slot and keeps everything else valid, so the
  // only refusal possible is that slot's sentence. The lambdas capture nothing, which lets them
  // convert to the function pointer.
  const struct {
    std::string sentence;
    std::string (*text)(const std::string& key);
  } keys[] = {
      {"The config's PrivateKey isn't a WireGuard key.",
       [](const std::string& key) {
         return "[Interface]\nPrivateKey = " + key +
                "\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nEndpoint = "
                "e:1\n";
       }},
      {"A [Peer]'s PublicKey isn't a WireGuard key.",
       [](const std::string& key) {
         return "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = "
                "10.0.0.2/32\n[Peer]\nPublicKey = " +
                key + "\nEndpoint = e:1\n";
       }},
      {"A [Peer]'s PresharedKey isn't a WireGuard key.",
       [](const std::string& key) {
         // PresharedKey is optional, but when present it is held to the same 32-byte rule as the
         // other keys.
         return "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = "
                "10.0.0.2/32\n[Peer]\nPublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\n"
                "PresharedKey = " +
                key + "\nEndpoint = e:1\n";
       }},
  };
  // Every value goes in every slot: 3 × 10 = 30 combinations.
  for (const auto& key : keys) {
    for (const auto& value : values) {
      SCOPED_TRACE(key.sentence + " / " + value.name);
      // The standalone check and the parser must agree on each value.
      EXPECT_EQ(kova::is_wireguard_key(value.value), value.accepted);
      try {
        kova::parse_wireguard_config(key.text(value.value));
        // Reached only when the parse returned, which is right only for the two good values.
        EXPECT_TRUE(value.accepted) << "accepted";
      } catch (const kova::InvalidWireGuardConfig& e) {
        // what() is streamed so an unexpected refusal shows its sentence. The next line requires
        // that sentence to be the slot's fixed one, which holds no part of the value.
        EXPECT_FALSE(value.accepted) << e.what();
        EXPECT_EQ(std::string(e.what()), key.sentence);
      }
    }
  }
}

// Passes if the thrown exception can be caught as CommandError. "garbage" is a lone line before
// any section, so the parser refuses it.
TEST(WireGuardConfig, RefusalIsACommandError) {
  EXPECT_THROW(kova::parse_wireguard_config("garbage"), kova::CommandError);
}

TEST(WireGuardConfig, SectionValueIsEmptyForAMissingKey) {
  // The appended second [Interface] holds DNS but is dropped, since only the first interface
  // counts. So "dns" is absent even though the text contains it.
  const WireGuardConfig config = kova::parse_wireguard_config(std::string(kMinimal) + "[Interface]\nDNS = 1.1.1.1\n");
  EXPECT_EQ(kova::section_value(config.interface, "address"), "10.0.0.2/32");
  // A missing key gives "", the same as a key present with an empty value
  // ("empty_value_counts_as_present").
  EXPECT_EQ(kova::section_value(config.interface, "dns"), "");
  EXPECT_EQ(kova::section_value(config.peers.at(0), "presharedkey"), "");
}

}  // namespace

// ---- The hand-over from a save to the connect -----------------------------------------------------

namespace {

using kova::JustStored;
// A fixed time 1000 s after the clock's epoch. Every put and take is given a time explicitly, so
// freshness depends only on these arguments, never on the running clock.
const JustStored::Clock::time_point kStored{std::chrono::seconds(1000)};

// put records the text with the epoch read when the save began and the time it was stored. take
// hands the text out at most once.
TEST(JustStored, TheStoredTextIsTakenOnceWhileFresh) {
  JustStored handed;
  EXPECT_EQ(handed.take(kStored), std::nullopt) << "nothing stored yet";
  handed.put(kMinimal, handed.epoch(), kStored);
  // One second after storing it is still fresh, so the text comes back.
  EXPECT_EQ(handed.take(kStored + std::chrono::seconds(1)), kMinimal);
  EXPECT_EQ(handed.take(kStored + std::chrono::seconds(1)), std::nullopt) << "taken once";

  handed.put(kMinimal, handed.epoch(), kStored);
  // At exactly kLifetime after storing, the text has lapsed: the fresh window excludes its end.
  EXPECT_EQ(handed.take(kStored + JustStored::kLifetime), std::nullopt) << "lapsed";
  // A lapsed take also discards the text, so even a take dated back at the store time finds
  // nothing.
  EXPECT_EQ(handed.take(kStored), std::nullopt) << "and gone";
}

TEST(JustStored, AForgetDropsItAndRefusesWhatAnEarlierSaveStoresAfterIt) {
  JustStored handed;
  handed.put(kMinimal, handed.epoch(), kStored);
  // drop discards the stored text.
  handed.drop();
  EXPECT_EQ(handed.take(kStored), std::nullopt);

  // A save noted its epoch, then a forget came before its store call ended.
  const auto epoch = handed.epoch();
  // This drop comes after the epoch was read, which makes that epoch stale.
  handed.drop();
  // A put carrying an epoch read before a drop stores nothing.
  handed.put(kMinimal, epoch, kStored);
  EXPECT_EQ(handed.take(kStored), std::nullopt);

  // A save after the forget hands its text over again.
  handed.put("[Interface]\n", handed.epoch(), kStored);
  EXPECT_EQ(handed.take(kStored), "[Interface]\n");
}

TEST(JustStored, AStoreAboutToWriteClearsWhatWasHandedOverAndALaterSaveReplacesIt) {
  JustStored handed;
  handed.put("first", handed.epoch(), kStored);
  // clear discards what was handed over but is not a drop; epochs read afterwards still store.
  handed.clear();
  EXPECT_EQ(handed.take(kStored), std::nullopt) << "a store under way (that may fail) hands nothing over";
  handed.put("first", handed.epoch(), kStored);
  // A later put replaces the earlier text, so only "second" is taken.
  handed.put("second", handed.epoch(), kStored);
  EXPECT_EQ(handed.take(kStored), "second");
}

}  // namespace
