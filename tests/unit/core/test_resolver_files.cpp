// kova's reading of the resolver's files against the C library's own: glibc's getaddrinfo (getent
// ahosts, in a process of its own for each name) looks names up with a resolv.conf, a host name, a
// LOCALDOMAIN, a host aliases file and a hosts file from a table, in a network namespace of the
// test's own whose name server (support/outside_network.hpp) logs every question and answers "no
// such name" for everything but the portal's names, so that the resolver goes through every
// completion. kova calls a name the portal's exactly when the C library asks the name server for a
// portal name or takes the name from a hosts line of the portal's.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/portal_names.hpp"
#include "support/mounts.hpp"
#include "support/outside_network.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"

namespace kova {
namespace {

namespace fs = std::filesystem;
using test::OutsideNetwork;

const std::string kDomain = "portal.kova.example";

bool is_portal_name(const std::string& name) { return name == kDomain || name.ends_with("." + kDomain); }

// A hosts line's address for a line of the portal's (its outside address, or one of 10.77.9.0/24)
// and for any other line (10.1.0.0/16).
bool is_portal_line_address(const std::string& address) {
  return address == OutsideNetwork::kPortalAddress || address.starts_with("10.77.9.");
}

struct Case {
  std::string name;
  std::string resolv_conf;   // after the test's name server line
  std::string host = "box";  // the host name
  std::optional<std::string> localdomain;
  std::optional<std::string> aliases;  // the HOSTALIASES file's text; none: HOSTALIASES unset
  std::string hosts;                   // after "127.0.0.1 localhost"
  std::vector<std::string> lookups;
};

std::string with_nul(const std::string& before, const std::string& after) { return before + '\0' + after; }

std::vector<Case> cases() {
  const std::vector<std::string> shorts = {"portal",      "PORTAL",   "portal.",         "a1.portal", "Portal.Kova",
                                           "portal.kova", "intranet", "www.example.org", kDomain};
  const std::vector<std::string> named = {"intranet", "INTRANET", "intranet.", "portal",
                                          "shortie",  "intra",    "more",      "a.intranet"};
  std::vector<Case> table;
  const auto conf = [&](const std::string& name, const std::string& text, const std::string& host = "box") {
    table.push_back({name, text, host, std::nullopt, std::nullopt, "", shorts});
  };
  std::string many;
  for (int i = 1; i <= 9; ++i) many += " d" + std::to_string(i) + ".example";
  const std::string long_domain = std::string(60, 'x') + "." + std::string(60, 'y') + "." + std::string(60, 'z') + "." +
                                  std::string(60, 'w') + ".example";
  const std::string label64 = std::string(64, 'l') + ".example";

  conf("search", "search kova.example\n");
  conf("then a blank search", "search kova.example\nsearch \n");
  conf("then a search and a tab", "search kova.example\nsearch\t\n");
  conf("then blanks and tabs", "search kova.example\nsearch  \t \n");
  conf("then a blank domain", "search kova.example\ndomain \n");
  conf("then a domain and a tab", "search kova.example\ndomain\t\n");
  conf("then a bare keyword", "search kova.example\nsearch\ndomain\n");
  conf("a NUL after the domain", with_nul("search kova.example", "\n"));
  conf("a NUL then more", with_nul("search other.example", " kova.example\n"));
  conf("a NUL line after", "search kova.example\n" + with_nul("search", " other.example\n"));
  conf("the last search wins", "search kova.example\nsearch other.example\n");
  conf("the last domain wins", "search other.example\ndomain kova.example\n");
  conf("a domain's first word only", "domain other.example kova.example\n");
  conf("domain then blank search", "domain kova.example\nsearch \n");
  conf("tabs", "search\tother.example\tkova.example\t\n");
  conf("a leading blank", " search kova.example\n");
  conf("comments", "#search kova.example\n;search kova.example\n");
  conf("a comment after the value", "search other.example # kova.example\n");
  conf("upper case keyword", "SEARCH kova.example\n");
  conf("upper case domain", "search KOVA.Example\n");
  conf("trailing dot", "search kova.example.\n");
  conf("a leading dot", "search .kova.example\n");
  conf("two leading dots, then the domain", "search ..bad kova.example\n");
  conf("the root first", "search . kova.example\n");
  conf("an empty label first", "search a..b kova.example\n");
  conf("a long label first", "search " + label64 + " kova.example\n");
  conf("a long domain first", "search " + long_domain + " kova.example\n");
  conf("a long list", "search" + many + " kova.example\n");
  conf("a carriage return", "search kova.example\r\n");
  conf("no line feed at the end", "search kova.example");
  conf("ndots", "options ndots:3\nsearch kova.example\n");
  conf("ndots 0, the grandparent", "options ndots:0\nsearch example\n");
  conf("the grandparent", "search example\n");
  conf("the portal's own domain", "search portal.kova.example\n");
  conf("under the portal", "search a.portal.kova.example\n");
  conf("nothing, a host name without a domain", "");
  conf("nothing, the host name's domain", "", "box.kova.example");
  conf("a blank search, the host name's domain", "search \n", "box.kova.example");
  conf("a search beats the host name", "search other.example\n", "box.kova.example");

  const auto local = [&](const std::string& name, const std::string& value, const std::string& file,
                         const std::string& host = "box") {
    table.push_back({name, file, host, value, std::nullopt, "", shorts});
  };
  local("LOCALDOMAIN", "kova.example", "search other.example\n");
  local("LOCALDOMAIN over the file", "other.example", "search kova.example\n");
  local("an empty LOCALDOMAIN", "", "search kova.example\n", "box.kova.example");
  local("a LOCALDOMAIN starting with a blank", " kova.example", "");
  local("a LOCALDOMAIN with a tab", "other.example\tkova.example", "");
  local("a LOCALDOMAIN ends at a line feed", "other.example\nkova.example", "");

  const auto alias = [&](const std::string& name, const std::string& aliases, const std::string& file = "") {
    table.push_back({name, file, "box", std::nullopt, aliases, "", named});
  };
  alias("an alias", "intranet portal.kova.example\n");
  alias("an alias in upper case", "INTRANET portal.kova.example\n");
  alias("an alias with a trailing dot", "intranet. portal.kova.example.\n");
  alias("an alias with tabs and more", "intranet\tportal.kova.example\textra\n");
  alias("an alias after another", "other x.example\nintranet portal.kova.example\n");
  alias("an alias without a line feed", "intranet portal.kova.example");
  alias("a short alias, searched", "intranet portal\n", "search kova.example\n");
  alias("a short alias, not searched", "intranet portal\n");
  alias("an alias elsewhere hides the search", "portal www.example.org\n", "search kova.example\n");
  alias("an alias of an alias", "intranet lan\nlan portal.kova.example\n");
  alias("an alias of an alias is not searched", "intranet lan\nlan portal\n", "search kova.example\n");
  alias("a name without an alias ends the reading", "intranet\nintranet portal.kova.example\n");
  alias("a NUL ends the reading", with_nul("garbage", " x\nintranet portal.kova.example\n"));
  alias("a leading blank", "  intranet portal.kova.example\n");
  alias("blanks only after the name", "intranet   \nintranet portal.kova.example\n");
  table.push_back({"an aliases file that is not there", "", "box", std::nullopt, std::nullopt, "", named});

  const auto hosts = [&](const std::string& name, const std::string& lines, const std::string& file = "") {
    table.push_back({name, file, "box", std::nullopt, std::nullopt, lines, named});
  };
  hosts("a short alias of the portal", "10.77.0.9 portal.kova.example portal\n");
  hosts("another name of the portal", "10.77.9.1 portal.kova.example intranet more\n");
  hosts("in upper case", "10.77.9.2 PORTAL.KOVA.EXAMPLE Intra\n");
  hosts("a sub-domain with a trailing dot", "10.77.9.3 www.portal.kova.example. shortie\n");
  hosts("tabs and a leading blank", "  10.77.9.4\tportal.kova.example\tintranet\n");
  hosts("a NUL in the line", with_nul("10.77.9.5 portal.kova.example intranet", " more\n"));
  hosts("a comment", "10.1.0.1 intranet # portal.kova.example\n");
  hosts("a look-alike", "10.1.0.2 portal.kova.example.evil intranet\n");
  hosts("no address", "bad portal.kova.example intranet\n");
  hosts("a line of another's and the search", "10.1.0.3 portal\n", "search kova.example\n");
  return table;
}

// One lookup by the C library, as a program of its own: whether it asked the name server for a
// portal name or got a hosts line's address of the portal's, and whether it got another hosts
// line's address.
struct Looked {
  bool asked = false;  // for a portal name
  bool portal = false;
  bool other_line = false;
  std::string said;
};

TEST(ResolverFilesAgainstTheCLibrary, APortalNameExactlyWhenTheCLibraryAsksForOne) {
  // A network, a host name and mounts of the test's own.
  test::enter_private_mount_namespace();
  ASSERT_EQ(::unshare(CLONE_NEWNET | CLONE_NEWUTS), 0)
      << "no network and host-name namespace of the test's own: it runs as root of its user namespace "
         "(scripts/test.sh)";
  // The name server's address is the machine's own: its packets go through loopback.
  ASSERT_EQ(test::run_program({"ip", "link", "set", "lo", "up"}).status, 0);
  std::unique_ptr<OutsideNetwork> network;
  ASSERT_NO_THROW(network = std::make_unique<OutsideNetwork>(is_portal_name));

  test::TempFolder folder("kova-resolver");
  const fs::path hosts_file = folder.path() / "hosts", aliases_file = folder.path() / "aliases",
                 nsswitch = folder.path() / "nsswitch.conf";
  std::ofstream(hosts_file) << "127.0.0.1 localhost\n";
  std::ofstream(nsswitch) << "hosts: files dns\n";
  ASSERT_EQ(::mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr), 0);

  int asked = 0, from_hosts = 0, not_asked = 0;
  for (const Case& c : cases()) {
    network->set_resolver_lines(c.resolv_conf);
    std::ofstream(hosts_file, std::ios::trunc) << "127.0.0.1 localhost\n" << c.hosts;
    std::error_code ignored;
    fs::remove(aliases_file, ignored);
    if (c.aliases) std::ofstream(aliases_file, std::ios::binary) << *c.aliases;
    ASSERT_EQ(::sethostname(c.host.data(), c.host.size()), 0);

    ResolverFiles files;
    files.search = resolver_search_domains(OutsideNetwork::resolv_conf_base() + c.resolv_conf,
                                           c.localdomain ? c.localdomain->c_str() : nullptr, c.host);
    if (c.aliases) files.aliases = host_aliases(*c.aliases);
    files.hosts = hosts_file_names("127.0.0.1 localhost\n" + c.hosts);

    for (const std::string& name : c.lookups) {
      const std::size_t before = network->questions().size();
      const test::ProgramOutput out = test::run_program(
          {"getent", "ahosts", name}, {{"LOCALDOMAIN", c.localdomain},
                                       {"HOSTALIASES", c.name == "an aliases file that is not there" || c.aliases
                                                           ? std::optional<std::string>(aliases_file.string())
                                                           : std::nullopt},
                                       {"RES_OPTIONS", std::nullopt}});
      Looked glibc;
      glibc.said = out.text;
      const auto questions = network->questions();
      for (std::size_t i = before; i < questions.size(); ++i) {
        glibc.said += " [asked " + questions[i].name + "]";
        if (is_portal_name(questions[i].name)) glibc.asked = glibc.portal = true;
      }
      std::istringstream lines(out.text);
      for (std::string address, rest; lines >> address && std::getline(lines, rest);) {
        if (is_portal_line_address(address)) glibc.portal = true;
        if (address.starts_with("10.1.")) glibc.other_line = true;
      }
      const bool kova = resolves_to_portal(name, files, kDomain);
      // kova reads no nsswitch.conf: a name that a hosts line gives another address is still the
      // portal's when the name server could be asked for a portal name in its place.
      if (kova && !glibc.portal && glibc.other_line) continue;
      EXPECT_EQ(kova, glibc.portal) << c.name << ": " << name << "\nthe C library: " << glibc.said;
      ++(glibc.asked ? asked : glibc.portal ? from_hosts : not_asked);
    }
  }
  // The table reaches every outcome.
  EXPECT_GT(asked, 20);
  EXPECT_GT(from_hosts, 5);
  EXPECT_GT(not_asked, 50);
}

}  // namespace
}  // namespace kova
