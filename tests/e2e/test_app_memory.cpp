// app_memory through the real kova: the portal page asks for the memory of kova's process tree,
// which holds the web engine's processes.
#include <gtest/gtest.h>

#include <string>

#include "build_config.hpp"
#include "platform/process_table.hpp"
#include "support/cdp.hpp"
#include "support/launch.hpp"
#include "support/portal_fixture.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

json invoke(CdpClient& page, const std::string& command) {
  return page.evaluate("__FW__.core.invoke(" + json(command).dump() +
                       ", {}).then(v => ({ok: v}), e => ({error: String(e)}))");
}

TEST(AppMemoryE2E, PortalPageGetsTheWholeTree) {
  TestPortal portal(PortalOptions{.pages = {{"index.html", "<!doctype html><title>Home</title>"}}});
  const std::string to = "127.0.0.1:" + std::to_string(portal.https_port());
  LaunchedProgram app(LaunchOptions{
      .program = KOVA_PROGRAM,
      .env = {{"QTWEBENGINE_CHROMIUM_FLAGS",
               "--no-proxy-server --host-resolver-rules=\"MAP " + portal.domain() + ":443 " + to + "\""}}});
  portal.install_ca(app.home());
  app.start();
  CdpClient main = app.attach(url_contains("kova://localhost/setup.html"));
  main.wait_for("document.readyState === 'complete'");
  const std::string origin = "https://" + std::string(build::kPortalDomain);
  main.evaluate("location.href = " + json(origin + "/").dump() + "; true");
  main.wait_for("location.origin === " + json(origin).dump() +
                " && document.readyState === 'complete' && typeof window.__FW__ === 'object'");

  const auto own = platform::process_private_bytes(app.pid());
  ASSERT_TRUE(own);
  const json answer = invoke(main, "app_memory");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const json& memory = answer["ok"];
  ASSERT_EQ(memory.size(), 2u) << memory.dump();
  // kova, the engine's zygote and the renderers of the setup page, the tab strip and the portal.
  EXPECT_GE(memory["processes"].get<std::uint32_t>(), 3u) << memory.dump();
  EXPECT_GT(memory["bytes"].get<std::uint64_t>(), *own) << memory.dump();
}

}  // namespace
}  // namespace kova::test
