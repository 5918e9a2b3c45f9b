// app_memory through the real kova: the portal page asks for the memory of kova's process tree,
// which holds the web engine's processes.
#include <gtest/gtest.h>

#include <string>

#include "platform/process_table.hpp"
#include "support/kova_e2e.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

class AppMemoryE2E : public DirectPortalTest {};

TEST_F(AppMemoryE2E, PortalPageGetsTheWholeTree) {
  launch_kova({.portal = {.pages = {{"index.html", "<!doctype html><title>Home</title>"}}}});
  open_portal();

  const auto own = platform::process_private_bytes(app_->pid());
  ASSERT_TRUE(own);
  const json answer = invoke(*main_, "app_memory");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const json& memory = answer["ok"];
  ASSERT_EQ(memory.size(), 2u) << memory.dump();
  // kova, the engine's zygote and the renderers of the setup page, the tab strip and the portal.
  EXPECT_GE(memory["processes"].get<std::uint32_t>(), 3u) << memory.dump();
  EXPECT_GT(memory["bytes"].get<std::uint64_t>(), *own) << memory.dump();
}

}  // namespace
}  // namespace kova::test
