// The portal's names, and the name lookups of the engine that never ask for one.
#include "core/portal_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace kova
