// The portal's names, and the name lookups of the engine that never ask for one.
#include "core/portal_names.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped.hpp"
#include "support/temp_folder.hpp"

namespace kova {
namespace {

// The engine's own name lookups: a portal name in any spelling the system's resolver would read as
// one gets no lookup; other names go as they are; kova's own lookups go whatever the name.
TEST(EngineNameLookups, RefuseThePortalsNamesInEverySpelling) {
  const std::string domain = "portal.example";
  const std::vector<std::string> refused = {
      "portal.example",      "portal.example.",    "PORTAL.EXAMPLE",     "A1.PORTAL.example", "A2.Portal.Example.",
      "c2.portal.example..", "x.y.PoRtAl.ExAmPlE", "\\080ortal.example", "p\\ORTAL.example",  "\\112ortal.example.",
  };
  for (const std::string& name : refused) {
    EXPECT_EQ(engine_lookup_name(name, domain), std::nullopt) << name;
    const OwnNameLookup own;
    EXPECT_EQ(engine_lookup_name(name, domain), name) << name;
  }
  for (const std::string name :
       {"example.org", "evilportal.example", "PORTAL.EXAMPLE.evil", "portal.examples", "127.0.0.1", "::1", "localhost"})
    EXPECT_EQ(engine_lookup_name(name, domain), name) << name;
  EXPECT_EQ(dns_name_text("A\\066C.\\.X.."), "abc..x");
}

// A short name that a search domain of the system's completes into the portal's gets no lookup
// either, read again as the search domains change; a name with a final dot is never completed.
TEST(EngineNameLookups, RefuseShortNamesThatASearchDomainCompletesIntoThePortal) {
  const std::string domain = "portal.kova.example";
  {
    const test::ScopedEnv search("LOCALDOMAIN", "kova.example");
    for (const std::string name : {"portal", "A1.Portal", "x.y.portal"}) {
      EXPECT_EQ(engine_lookup_name(name, domain), std::nullopt) << name;
      const OwnNameLookup own;
      EXPECT_EQ(engine_lookup_name(name, domain), name) << name;
    }
    for (const std::string name : {"portal.", "portal.kova", "www.example.org", "172.29.0.11"})
      EXPECT_EQ(engine_lookup_name(name, domain), name) << name;
  }
  const test::ScopedEnv search("LOCALDOMAIN", "example");
  EXPECT_EQ(engine_lookup_name("portal.kova", domain), std::nullopt);
  EXPECT_EQ(engine_lookup_name("portal", domain), "portal");
}

// A name that the file HOSTALIASES names maps onto the portal's gets no lookup, nor is it handed to
// another program; the file is read again when it changes, and when the variable names another.
TEST(EngineNameLookups, RefuseAHostAliasOfThePortal) {
  const std::string domain = "portal.kova.example";
  const test::TempFolder folder("kova-aliases");
  const auto aliases = folder.path() / "aliases";
  std::ofstream(aliases) << "intranet portal.kova.example\n";
  {
    const test::ScopedEnv named("HOSTALIASES", aliases.string());
    for (const std::string name : {"intranet", "INTRANET"}) {
      EXPECT_EQ(engine_lookup_name(name, domain), std::nullopt) << name;
      EXPECT_TRUE(is_portal_bound_host(name, domain)) << name;
    }
    for (const std::string name : {"intranet.", "a.intranet", "wiki"})
      EXPECT_EQ(engine_lookup_name(name, domain), name);
    std::ofstream(aliases, std::ios::trunc) << "intranet www.example.org\n";
    EXPECT_EQ(engine_lookup_name("intranet", domain), "intranet");
    EXPECT_FALSE(is_portal_bound_host("intranet", domain));
    std::ofstream(aliases, std::ios::trunc) << "wiki  portal.kova.example\n";  // another size: read again
    EXPECT_EQ(engine_lookup_name("wiki", domain), std::nullopt);
  }
  EXPECT_EQ(engine_lookup_name("wiki", domain), "wiki");
}

// The search domains as the C library reads them: LOCALDOMAIN before the file, the file's last
// "search" or "domain" line, else the host name's domain.
TEST(ResolverSearchDomains, AsTheCLibraryReadsThem) {
  using List = std::vector<std::string>;
  const struct {
    const char* name;
    std::string conf;
    const char* localdomain;
    std::string host;
    List domains;
  } cases[] = {
      {"search, several",
       "nameserver 10.0.0.1\nsearch kova.example  b.example\tc.example\n",
       nullptr,
       "box",
       {"kova.example", "b.example", "c.example"}},
      {"domain", "domain example\nnameserver 10.0.0.1\n", nullptr, "box", {"example"}},
      {"the last line wins: domain after search",
       "search a.example b.example\ndomain c.example\n",
       nullptr,
       "box",
       {"c.example"}},
      {"the last line wins: search after domain",
       "domain c.example\nsearch a.example\n",
       nullptr,
       "box",
       {"a.example"}},
      {"LOCALDOMAIN before the file",
       "search a.example\n",
       "kova.example  other.example",
       "box",
       {"kova.example", "other.example"}},
      // An empty LOCALDOMAIN is a list of the root alone: neither the file nor the host name counts.
      {"an empty LOCALDOMAIN hides the file", "search a.example\n", "", "box.kova.example", {}},
      {"LOCALDOMAIN ends at a line feed", "", " a.example\tb.example\nc.example", "box", {"a.example", "b.example"}},
      {"no line: the host name's domain",
       "nameserver 10.0.0.1\noptions ndots:3\n",
       nullptr,
       "box.kova.example",
       {"kova.example"}},
      {"no line, a host name without a domain", "", nullptr, "box", {}},
      {"a leading dot and the root", "search .kova.example . \n", nullptr, "box", {"kova.example"}},
      {"comments and look-alikes",
       "# search a.example\n;domain b.example\nsearching c.example\nsearch\td.example\n",
       nullptr,
       "box",
       {"d.example"}},
      {"a keyword with no value is passed over",
       "search kova.example\nsearch \nsearch\t\ndomain  \t\nsearch\ndomain\n",
       nullptr,
       "box",
       {"kova.example"}},
      {"a NUL ends the line", std::string("search kova.example\0 b.example\n", 31), nullptr, "box", {"kova.example"}},
      {"a blank search line, the host name's domain", "search \n", nullptr, "box.kova.example", {"kova.example"}},
      {"no line feed at the end, a carriage return kept",
       "domain a.example\nsearch b.example\r",
       nullptr,
       "box",
       {"b.example\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver_search_domains(c.conf, c.localdomain, c.host), c.domains) << c.name;
}

// What the resolver could complete into the portal's name. The C library asks for a name with at
// least ndots dots as it is first, and for the completions when that is not found; a name with a
// final dot is never completed.
TEST(ResolvesToPortal, TheCompletionsOfEverySearchDomain) {
  const std::string domain = "portal.kova.example";
  using List = std::vector<std::string>;
  const struct {
    List search;
    std::vector<std::string> yes, no;
  } cases[] = {
      {{"kova.example"},
       {"portal", "PORTAL", "a1.portal", "A1.Portal", "x.y.portal", "p\\ORTAL", "portal.kova.example"},
       {"portal.", "a1.portal.", "portal.kova", "evilportal", "kova", "example.org", "172.29.0.11", "::1", ""}},
      {{"example"}, {"portal.kova", "a.portal.kova", "Portal.Kova"}, {"portal", "portal.kova.", "kova"}},
      // A search domain under the portal completes every name into one.
      {{"a.portal.kova.example"},
       {"intranet", "www.example.org", "localhost"},
       {"www.example.org.", "10.1.2.3", "10.1", "fd00::1"}},
      {{"portal.kova.example"}, {"x"}, {"x."}},
      // Several: any of them.
      {{"b.example", "kova.example"}, {"portal", "z.portal"}, {"portal.b"}},
      {{"a.kova.example"}, {}, {"portal", "portal.a"}},
      {{}, {"portal.kova.example", "A.PORTAL.KOVA.EXAMPLE."}, {"portal", "portal.kova"}},
  };
  for (const auto& c : cases) {
    for (const std::string& name : c.yes) EXPECT_TRUE(resolves_to_portal(name, c.search, domain)) << name;
    for (const std::string& name : c.no) EXPECT_FALSE(resolves_to_portal(name, c.search, domain)) << name;
  }
}

// The host aliases file and the hosts file as the C library reads them, and what they make the
// portal's: a dotless name looked up as its alias (only as that), a name listed beside a portal
// name in the hosts file.
TEST(ResolvesToPortal, TheHostAliasesAndTheHostsFile) {
  const std::string domain = "portal.kova.example";
  ResolverFiles files;
  files.search = {"kova.example"};
  files.aliases = host_aliases(
      "Intranet. portal.kova.example extra\nlan portal\nwiki lan\nportal www.example.org\nbare\n  spaced x\n" +
      std::string("stop\0 x\nafter portal.kova.example\n", 34));
  files.hosts = hosts_file_names(
      "127.0.0.1 localhost\n  10.77.0.9\tPortal.Kova.Example  short # listed\n10.1.0.1 other # portal.kova.example\n"
      "bad portal.kova.example wrong\n" +
      std::string("10.77.0.8 www.portal.kova.example. cut\0 gone\n", 45));
  ASSERT_EQ(files.aliases.size(), 7u);
  EXPECT_EQ(files.aliases[0].alias, "portal.kova.example");
  EXPECT_TRUE(files.aliases[6].ends_reading);
  ASSERT_EQ(files.hosts.size(), 4u);
  EXPECT_EQ(files.hosts[3], (std::vector<std::string>{"www.portal.kova.example.", "cut"}));

  for (const std::string name : {"intranet", "INTRANET", "short", "SHORT", "cut", "a1.portal"})
    EXPECT_TRUE(resolves_to_portal(name, files, domain)) << name;
  // "portal" is looked up as www.example.org alone, and so is "lan", its alias's alias; "wiki" is
  // asked as "portal", without the search domains; "after" comes after the line that ends the
  // reading.
  for (const std::string name : {"portal", "lan", "wiki", "after", "bare", "spaced", "other", "wrong", "gone",
                                 "intranet.", "short.", "x.intranet"})
    EXPECT_FALSE(resolves_to_portal(name, files, domain)) << name;
  EXPECT_EQ(resolver_portal_names(files, domain),
            (std::vector<std::string>{"portal.kova.example", "short", "www.portal.kova.example", "cut", "intranet"}));
}

// The tunnel's addresses are compared by value, in whatever spelling they come: every form of
// IPv4 that the engine's URL parser or the C library reads (short, octal, hex, one whole number, a
// trailing dot), IPv6 in any spelling, with brackets or a zone, and IPv6 addresses that carry an
// IPv4 one to its host (mapped, compatible, the NAT64 well-known prefix). Where the C library reads
// a spelling (inet_aton, inet_pton) it reads the same address as kova.
TEST(TunnelAddresses, AreComparedByValueInEverySpelling) {
  note_tunnel_addresses({"172.29.0.11/32", "FD00:0:0::53/128", "not an address"});
  const std::vector<std::string> routed = {
      "172.29.0.11", "172.29.0.11.", "172.29.11", "172.1900555", "2887581707", "0xac1d000b", "0XAC1D000B",
      "0xac.29.0.11", "0xAC.0x1D.0.0xB", "0254.035.0.013", "172.29.0x0.11", "172.29.0.013", "00254.29.0.0xb",
      "172.29.0.11 x",
      // IPv6, and IPv4 carried in it
      "fd00::53", "[fd00::53]", "FD00:0::0:53", "fd00:0:0:0:0:0:0:53", "fd00::53%eth0", "[fd00::0.0.0.83]",
      "::ffff:172.29.0.11", "[::ffff:172.29.0.11]", "::ffff:ac1d:b", "::FFFF:AC1D:000B", "0:0:0:0:0:ffff:ac1d:b",
      "::ffff:0xac.29.0.11", "::ffff:172.29.11", "::172.29.0.11", "::ac1d:b", "64:ff9b::ac1d:b", "64:ff9b::172.29.0.11",
      "[0064:FF9B:0:0:0:0:AC1D:B]"};
  const std::vector<std::string> elsewhere = {"172.29.0.12",
                                              "172.29.0.011",
                                              "172.29.0.11.0",
                                              "172.29.0.256",
                                              "4294967296",
                                              "172.29.0.0x",
                                              "0x1g",
                                              "1.2.3.4.5",
                                              "172.29.0.11..",
                                              "::ffff:172.29.0.12",
                                              "fd00::54",
                                              "fd00::53:0",
                                              "64:ff9b:1::ac1d:b",
                                              "ff9b::ac1d:b",
                                              "::1:ac1d:b",
                                              "fd00::53::1",
                                              "not an address",
                                              "portal",
                                              ""};
  for (const std::string& host : routed) EXPECT_TRUE(is_tunnel_address(std::string_view(host))) << host;
  for (const std::string& host : elsewhere) EXPECT_FALSE(is_tunnel_address(std::string_view(host))) << host;

  for (const auto* list : {&routed, &elsewhere}) {
    for (const std::string& host : *list) {
      in_addr v4{};
      AddressValue v6{};
      if (host.find(':') == std::string::npos && inet_aton(host.c_str(), &v4) != 0) {
        EXPECT_EQ(address_value(host), address_value(inet_ntoa(v4))) << host;
      } else if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) {
        EXPECT_EQ(address_value(host), v6) << host;
      }
    }
  }

  const auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
  };
  const auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
  };
  const sockaddr_in tunnel = v4("172.29.0.11"), other = v4("172.29.0.12");
  for (const sockaddr_in6& a : {v6("fd00::53"), v6("::ffff:172.29.0.11"), v6("::172.29.0.11"), v6("64:ff9b::ac1d:b")})
    EXPECT_TRUE(is_tunnel_address(reinterpret_cast<const sockaddr*>(&a), sizeof a));
  for (const sockaddr_in6& a : {v6("::1"), v6("::ffff:172.29.0.12"), v6("64:ff9b:1::ac1d:b")})
    EXPECT_FALSE(is_tunnel_address(reinterpret_cast<const sockaddr*>(&a), sizeof a));
  EXPECT_TRUE(is_tunnel_address(reinterpret_cast<const sockaddr*>(&tunnel), sizeof tunnel));
  EXPECT_FALSE(is_tunnel_address(reinterpret_cast<const sockaddr*>(&other), sizeof other));
  EXPECT_FALSE(is_tunnel_address(reinterpret_cast<const sockaddr*>(&tunnel), sizeof tunnel - 1));
  const std::vector<std::string> noted = tunnel_addresses();
  for (const char* text : {"172.29.0.11", "fd00::53"})
    EXPECT_NE(std::find(noted.begin(), noted.end(), text), noted.end()) << text;
}

}  // namespace
}  // namespace kova
