// The file URI that the file manager is handed.
#include "platform/file_manager.hpp"

#include <gtest/gtest.h>

namespace {

// Each byte other than letters, digits, - . _ ~ and the slash becomes %XX in upper-case hex, one
// byte at a time. Multi-byte and invalid UTF-8 are handled alike, and a literal % becomes %25.
TEST(FileUri, PercentEncodesAllButUnreservedCharactersAndSlashes) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"/home/u/Downloads/a.txt", "file:///home/u/Downloads/a.txt"},
      {"/tmp/a b/it's $x `y`", "file:///tmp/a%20b/it%27s%20%24x%20%60y%60"},
      {"/tmp/caf\xC3\xA9\xE2\x80\xA8z", "file:///tmp/caf%C3%A9%E2%80%A8z"},
      {"/t/%25#?&=+;,~_-.", "file:///t/%2525%23%3F%26%3D%2B%3B%2C~_-."},
      {"/t/\xFF", "file:///t/%FF"},
  };
  for (const auto& [path, uri] : table) EXPECT_EQ(kova::platform::file_uri(path), uri) << path;
}

}  // namespace
