// Machine facts, temperatures and the storage folder through the real kova: the portal page asks
// for them as a page would. nvidia-smi and the desktop's opener are fake programs put first in
// PATH; the storage folder lies in the program's own temporary HOME.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kova_e2e.hpp"
#include "support/temp_folder.hpp"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// kova with web view "main" on the portal's home page, and a folder of fake programs first in PATH.
class MachineStorageTest : public DirectPortalTest {
 protected:
  void start(bool with_opener = true, bool with_system_path = true) {
    write_script(bin_.path() / "nvidia-smi", "echo '47, Test GPU 9000'");
    if (with_opener) write_script(bin_.path() / "xdg-open", "printf '%s\\n' \"$@\" >> '" + opened().string() + "'");
    const char* path = std::getenv("PATH");
    const std::string search = bin_.path().string() + (with_system_path && path ? ":" + std::string(path) : "");
    launch_kova(
        {.portal = {.pages = {{"index.html", "<!doctype html><title>Home</title>"}}}, .env = {{"PATH", search}}});
    open_portal();
  }

  fs::path opened() const { return bin_.path() / "opened.txt"; }
  fs::path storage() const { return app_->home() / "storage"; }

  TempFolder bin_{"kova-bin"};
};

TEST_F(MachineStorageTest, MachineFactsAndTemperatures) {
  start();
  const json first = invoke(*main_, "fm_machine");
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const json& info = first["ok"];
  EXPECT_TRUE(info["cpu"]["percent"].is_null()) << info.dump();  // the first call of the run
  EXPECT_EQ(info["cpu"]["load"], json::array());
  EXPECT_GE(info["cpu"]["cores"].get<unsigned>(), 1u);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(info["hostname"], host);
  EXPECT_GT(info["memory"]["total"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(info["memory"]["used"].get<std::uint64_t>() + info["memory"]["available"].get<std::uint64_t>(),
            info["memory"]["total"].get<std::uint64_t>());
  EXPECT_GT(info["disk"]["total"].get<std::uint64_t>(), 0u);
  EXPECT_GT(info["uptime"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(info["disks"].is_array());
  for (const json& d : info["disks"]) EXPECT_GT(d["total"].get<std::uint64_t>(), 0u) << d.dump();
  EXPECT_EQ(info["temperatures"]["gpu"], 47);
  EXPECT_EQ(info["temperatures"]["gpuName"], "Test GPU 9000");

  // The next call measures the load since the first.
  json second;
  ASSERT_TRUE(eventually(
      [&] {
        second = invoke(*main_, "fm_machine");
        return second.contains("ok") && second["ok"]["cpu"]["percent"].is_number();
      },
      30s))
      << second.dump();
  const double percent = second["ok"]["cpu"]["percent"];
  EXPECT_GE(percent, 0.0);
  EXPECT_LE(percent, 100.0);

  // The temperatures from the cache, for the portal page and for a local page (the tab strip).
  const json temps = invoke(*main_, "machine_temps");
  EXPECT_EQ(temps, json({{"ok", info["temperatures"]}}));
  CdpClient strip = app_->attach(url_contains("kova://localhost/tabs.html"));
  strip.wait_for("document.readyState === 'complete'");
  EXPECT_EQ(invoke(strip, "machine_temps"), temps);
}

TEST_F(MachineStorageTest, StorageListAndOpen) {
  start();
  const json empty = invoke(*main_, "storage_list");
  EXPECT_EQ(empty,
            json({{"ok", {{"backups", json::array()}, {"repos", json::array()}, {"root", storage().string()}}}}));
  EXPECT_FALSE(fs::exists(storage()));

  fs::create_directories(storage() / "backups");
  std::ofstream(storage() / "backups" / "site.tar") << "backup";
  std::ofstream(storage() / "backups" / "next.tar.part") << "half";
  const fs::path repo = storage() / "repos" / "web";
  fs::create_directories(repo / ".git" / "refs" / "heads");
  std::ofstream(repo / ".git" / "HEAD") << "ref: refs/heads/main\n";
  std::ofstream(repo / ".git" / "refs" / "heads" / "main") << "0123456789abcdef0123456789abcdef01234567\n";
  const json listed = invoke(*main_, "storage_list");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"]["backups"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"]["backups"][0]["name"], "site.tar");
  EXPECT_EQ(listed["ok"]["backups"][0]["size"], 6);
  ASSERT_EQ(listed["ok"]["repos"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"]["repos"][0]["commit"], "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(listed["ok"]["repos"][0]["name"], "web");

  fs::remove_all(storage());
  EXPECT_EQ(invoke(*main_, "storage_open"), json({{"ok", nullptr}}));
  EXPECT_TRUE(fs::is_directory(storage()));
  EXPECT_TRUE(eventually([&] { return read_text(opened()) == storage().string() + "\n"; })) << read_text(opened());

  // A file where the folder should be.
  fs::remove_all(storage());
  std::ofstream(storage()) << "in the way";
  EXPECT_EQ(invoke(*main_, "storage_open"),
            json({{"error", "Can't create " + storage().string() + ": File exists (os error 17)"}}));
}

TEST_F(MachineStorageTest, StorageOpenWithoutAnOpener) {
  start(/*with_opener=*/false, /*with_system_path=*/false);
  const json answer = invoke(*main_, "storage_open");
  EXPECT_EQ(answer, json({{"error", "No such file or directory (os error 2)"}}));
  EXPECT_TRUE(fs::is_directory(storage()));  // the folder made stays
}

}  // namespace
}  // namespace kova::test
