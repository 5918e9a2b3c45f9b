// A 1 GiB file through the page API: the portal page in the real kova writes it with fm_write in
// 8 MiB raw pieces and reads it back with fm_read, timed on the page's clock; against dd writing
// and reading the same 1 GiB in 8 MiB blocks on the same disk in the same run. The page cache is
// warm for both readers. Run it inside the test desktop:
//   bash scripts/test-session.sh build/bench/bench_fm_pieces
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "build_config.hpp"
#include "support/cdp.hpp"
#include "support/launch.hpp"
#include "support/portal_fixture.hpp"
#include "support/session.hpp"

using namespace kova::test;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double timed(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  const ProgramOutput out = run_program(argv);
  if (out.status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), out.text.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  TestPortal portal({.pages = {{"index.html", "<!doctype html><title>Files</title><p>Files</p>"}}});
  const std::string d = portal.domain();
  const std::string to = "127.0.0.1:" + std::to_string(portal.https_port());
  LaunchedProgram app({.program = KOVA_PROGRAM,
                       .env = {{"QTWEBENGINE_CHROMIUM_FLAGS",
                                "--no-proxy-server --host-resolver-rules=\"MAP " + d + ":443 " + to + "\""}}});
  portal.install_ca(app.home());
  app.start();
  CdpClient page = app.attach(url_contains("kova://localhost/setup.html"));
  page.wait_for("document.readyState === 'complete'");
  const std::string origin = std::string("https://") + kova::build::kPortalDomain;
  page.evaluate("location.href = " + json(origin + "/").dump() + "; true");
  page.wait_for("location.origin === " + json(origin).dump() + " && typeof window.__FW__ === 'object'");

  const fs::path ours = app.home() / "through-the-page.bin";
  const fs::path theirs = app.home() / "through-dd.bin";
  std::string script = R"JS((async () => {
    const P = TARGET, piece = 8 << 20, count = 128;
    const buffer = new Uint8Array(piece);
    for (let i = 0; i < piece; i++) buffer[i] = (i * 31) & 255;
    const path = encodeURIComponent(P);
    const w0 = performance.now();
    for (let i = 0; i < count; i++)
      await __FW__.core.invoke('fm_write', buffer.slice(0), {headers: {'x-path': path, 'x-offset': String(i * piece)}});
    const w1 = performance.now();
    let total = 0;
    for (let i = 0; i < count; i++)
      total += (await __FW__.core.invoke('fm_read', {path: P, offset: i * piece, length: piece})).byteLength;
    const r1 = performance.now();
    return {write: (w1 - w0) / 1000, read: (r1 - w1) / 1000, total};
  })())JS";
  script.replace(script.find("TARGET"), 6, json(ours.string()).dump());
  const json result = page.evaluate(script, true, std::chrono::minutes(10));
  if (!result.is_object() || result["total"] != 1073741824) {
    std::fprintf(stderr, "the page's run failed: %s\n", result.dump().c_str());
    return 1;
  }
  const double dd_write = timed({"dd", "if=/dev/zero", "of=" + theirs.string(), "bs=8M", "count=128", "status=none"});
  const double dd_read = timed({"dd", "if=" + theirs.string(), "of=/dev/null", "bs=8M", "status=none"});
  const double write = result["write"], read = result["read"];
  std::printf("1 GiB written in 8 MiB pieces: page %.2f s, dd %.2f s, ratio %.2fx\n", write, dd_write,
              write / dd_write);
  std::printf("1 GiB read in 8 MiB pieces:    page %.2f s, dd %.2f s, ratio %.2fx\n", read, dd_read, read / dd_read);
  app.stop();
  return 0;
}
