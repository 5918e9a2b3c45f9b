// Address spellings as the engine's own URL parser reads them, in a real web view: wherever the
// engine reads a host as an address, kova reads the same address from the spelling as it was
// written, and the proxy script, run by the engine's JavaScript on the host as the engine writes
// it, sends the tunnel's addresses through the tunnel.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/portal_names.hpp"
#include "proxy/pac_server.hpp"
#include "support/cdp.hpp"
#include "support/launch.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

// IPv4 spellings: the tunnel's address and its neighbours in every form of one to four parts,
// each part decimal, octal or hex, with and without a trailing dot, and some that are no address.
std::vector<std::string> ipv4_spellings() {
  std::vector<std::string> out;
  const auto forms = [](unsigned long value) {
    char dec[24], oct[24], hex[24];
    std::snprintf(dec, sizeof dec, "%lu", value);
    std::snprintf(oct, sizeof oct, "0%lo", value);
    std::snprintf(hex, sizeof hex, "0x%lx", value);
    return std::vector<std::string>{dec, oct, hex};
  };
  for (const unsigned long last : {11ul, 12ul}) {
    const unsigned long whole = (172ul << 24) | (29ul << 16) | last;
    for (const std::string& a : forms(whole)) out.push_back(a);
    for (const std::string& a : forms(172))
      for (const std::string& b : forms(whole & 0xffffff)) out.push_back(a + "." + b);
    for (const std::string& a : forms(172))
      for (const std::string& b : forms(29))
        for (const std::string& c : forms(last)) out.push_back(a + "." + b + "." + c);
    for (const std::string& a : forms(172))
      for (const std::string& b : forms(29))
        for (const std::string& c : forms(0))
          for (const std::string& d : forms(last)) out.push_back(a + "." + b + "." + c + "." + d);
  }
  const std::size_t plain = out.size();
  for (std::size_t i = 0; i < plain; i += 7) out.push_back(out[i] + ".");
  for (const char* odd :
       {"0XAC1D000B", "0xAC.0X1D.0.0XB", "172.29.0.09", "172.29.0.0x1g", "172.29.0.256", "172.29.0.11.0", "4294967296",
        "172.29..11", "172.29.0.0x", "0x0ac.29.0.11", "00000172.29.0.11", "172.29.0.11..", "1.2.3.4.5"})
    out.push_back(odd);
  return out;
}

const std::vector<std::string> kIpv6Spellings = {
    "fd00::53",
    "FD00:0::0:53",
    "fd00:0:0:0:0:0:0:53",
    "fd00::0.0.0.83",
    "fd00::54",
    "::ffff:172.29.0.11",
    "::FFFF:AC1D:000B",
    "0:0:0:0:0:ffff:ac1d:b",
    "::ffff:172.29.11",
    "::172.29.0.11",
    "::ac1d:b",
    "64:ff9b::172.29.0.11",
    "0064:FF9B::AC1D:B",
    "64:ff9b:1::ac1d:b",
    "::ffff:172.29.0.12",
    "::ffff:0xac.29.0.11",
    "::ffff:0254.29.0.11",
    "fd00::53::1",
    "1:2:3:4:5:6:7:8:9",
};

TEST(AddressSpellings, KovaReadsEveryAddressTheEngineReadsAndTheProxyScriptCarriesTheTunnels) {
  note_tunnel_addresses({"172.29.0.11", "fd00::53"});
  LaunchedProgram app(LaunchOptions{.program = FW_TEST_APP});
  app.start();
  CdpClient page = app.attach(url_contains("kova://localhost/index.html"));
  page.wait_for("document.readyState === 'complete'");

  std::vector<std::string> urls;
  const std::vector<std::string> v4 = ipv4_spellings();
  for (const std::string& s : v4) urls.push_back("http://" + s + "/");
  for (const std::string& s : kIpv6Spellings) urls.push_back("http://[" + s + "]/");
  std::vector<std::string> spellings = v4;
  spellings.insert(spellings.end(), kIpv6Spellings.begin(), kIpv6Spellings.end());

  // The engine's canonical host of each (null where it refuses the URL), and what the proxy script
  // answers for it, run as the engine runs it.
  const std::string script = pac_script("portal.kova.example", 1080, {}, tunnel_addresses());
  const json read = page.evaluate(
      "((urls) => { function dnsDomainIs(h, d) { return h.length >= d.length && h.substring(h.length - d.length) === "
      "d; }" +
      script +
      " return urls.map(u => { let h; try { h = new URL(u).hostname; } catch (e) { return null; }"
      " return [h, FindProxyForURL(u, h), FindProxyForURL(u, h.replace(/^\\[|\\]$/g, ''))]; }); })(" +
      json(urls).dump() + ")");
  ASSERT_EQ(read.size(), urls.size()) << read;

  int addresses = 0, routed = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string& spelling = spellings[i];
    if (read[i].is_null()) continue;
    const std::string host = read[i][0].get<std::string>();
    const std::optional<AddressValue> engine = address_value(host);
    if (!engine) continue;
    ++addresses;
    EXPECT_EQ(address_value(spelling), engine) << spelling << " is " << host << " to the engine";
    const bool tunnel = is_tunnel_address(*engine);
    routed += tunnel ? 1 : 0;
    EXPECT_EQ(is_tunnel_address(std::string_view(spelling)), tunnel) << spelling << " (" << host << ")";
    const std::string expected = tunnel ? "SOCKS5 127.0.0.1:1080" : "DIRECT";
    EXPECT_EQ(read[i][1], expected) << spelling << " (" << host << ")";
    EXPECT_EQ(read[i][2], expected) << spelling << " (" << host << ")";
  }
  // The engine writes IPv4 dotted and IPv6 compressed, with IPv4 in IPv6 as hex groups.
  const auto canonical = [&](const std::string& spelling) {
    for (std::size_t i = 0; i < spellings.size(); ++i)
      if (spellings[i] == spelling && !read[i].is_null()) return read[i][0].get<std::string>();
    return std::string("(refused)");
  };
  EXPECT_EQ(canonical("0xac.29.0.11"), "172.29.0.11");
  EXPECT_EQ(canonical("172.29.0x0.11"), "172.29.0.11");
  EXPECT_EQ(canonical("172.29.11"), "172.29.0.11");
  EXPECT_EQ(canonical("::ffff:172.29.0.11"), "[::ffff:ac1d:b]");
  EXPECT_EQ(canonical("64:ff9b::172.29.0.11"), "[64:ff9b::ac1d:b]");
  // The table holds many of each.
  EXPECT_GT(addresses, 200);
  EXPECT_GT(routed, 100);
}

}  // namespace
}  // namespace kova::test
