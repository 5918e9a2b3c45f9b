// Finding a program by name through PATH: a folder of the program's name is passed over, a
// file that can't be run too, and a name with a slash is taken as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/programs.hpp"
#include "support/temp_folder.hpp"

namespace kova::platform {
namespace {

namespace fs = std::filesystem;

void write_program(const fs::path& path, fs::perms perms) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  fs::permissions(path, perms);
}

class FindProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) saved_ = path;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("PATH", saved_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  test::TempFolder dirs_;
  std::optional<std::string> saved_;
};

TEST_F(FindProgramTest, TakesTheFirstRunnableFileOfPath) {
  const fs::path a = dirs_.path() / "a", b = dirs_.path() / "b", c = dirs_.path() / "c";
  fs::create_directories(a / "tool");  // a folder of that name
  fs::create_directories(b);
  write_program(b / "tool", fs::perms::owner_read | fs::perms::owner_write);  // can't be run
  fs::create_directories(c);
  write_program(c / "tool", fs::perms::owner_all);
  ::setenv("PATH", (a.string() + ":" + b.string() + ":" + c.string()).c_str(), 1);
  // Root may run any file with some execute bit; the one without any is passed over as well.
  EXPECT_EQ(find_program("tool"), (c / "tool").string());
  EXPECT_EQ(find_program("absent-tool"), std::nullopt);
  EXPECT_EQ(find_program(""), std::nullopt);
  EXPECT_EQ(find_program((c / "tool").string()), (c / "tool").string());
  EXPECT_EQ(find_program((a / "tool").string()), std::nullopt);
}

}  // namespace
}  // namespace kova::platform
