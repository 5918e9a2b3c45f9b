// The detail of 'kova:download', the script that dispatches it, and the record of finished
// downloads.
#include "downloads/download_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using kova::downloads::download_detail;
using kova::downloads::download_event_script;

// dump() writes no spaces and orders keys by byte value ("folder", "id", "name", ...). The id is a
// 64-bit unsigned value, and its maximum is printed as the full integer. In these rows the final
// flag appears as both "folder" and "openable".
TEST(DownloadDetail, CompactWithItsKeysInByteOrder) {
  EXPECT_EQ(
      download_detail(7, "a.bin", 10, 300, "progressing", false).dump(),
      R"({"folder":false,"id":7,"name":"a.bin","openable":false,"received":10,"state":"progressing","total":300})");
  EXPECT_EQ(
      download_detail(18446744073709551615u, "b", 5, 5, "completed", true).dump(),
      R"({"folder":true,"id":18446744073709551615,"name":"b","openable":true,"received":5,"state":"completed","total":5})");
}

// A total of zero or below, as in 0 or -1, becomes JSON null, while a total of 1 stays a number.
TEST(DownloadDetail, TotalIsNullUnlessAboveZero) {
  EXPECT_TRUE(download_detail(1, "x", 0, 0, "progressing", false)["total"].is_null());
  EXPECT_TRUE(download_detail(1, "x", 0, -1, "progressing", false)["total"].is_null());
  EXPECT_EQ(download_detail(1, "x", 0, 1, "progressing", false)["total"], 1);
}

TEST(DownloadEventScript, EscapesTable) {
  const std::string prefix = "window.dispatchEvent(new CustomEvent('kova:download', { detail: ";
  const std::string suffix = " }))";
  const std::vector<std::pair<std::string, std::string>> table = {
      {"plain.txt", R"("plain.txt")"},
      {"it's", R"("it's")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\xE2\x80\xA8"
       "b",
       R"("a\u2028b")"},
      {"a\xE2\x80\xA9"
       "b",
       R"("a\u2029b")"},
      {"$`{x}`</script>", R"("$`{x}`</script>")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"tab\tnew\nline", R"("tab\tnew\nline")"},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  // Apart from the name, the detail is the same in every row (id 3, received 1, total 0 and so
  // null), so the name's literal is the only part that varies.
  for (const auto& [name, literal] : table) {
    const std::string script = download_event_script(download_detail(3, name, 1, 0, "paused", false));
    EXPECT_EQ(script, prefix + R"({"folder":false,"id":3,"name":)" + literal +
                          R"(,"openable":false,"received":1,"state":"paused","total":null})" + suffix)
        << name;
  }
}

// The id starts out unrecorded. A record made on a thread that has been joined is then found from
// this thread, and a neighbouring id stays absent.
TEST(FinishedDownloads, RecordedPathsAreFoundFromAnyThread) {
  EXPECT_FALSE(kova::downloads::finished_download(900001).has_value());
  std::thread([] { kova::downloads::record_finished_download(900001, "/tmp/a b/file.txt"); }).join();
  EXPECT_EQ(kova::downloads::finished_download(900001), std::filesystem::path("/tmp/a b/file.txt"));
  EXPECT_FALSE(kova::downloads::finished_download(900002).has_value());
}

// Well-formed UTF-8 is kept as it is. Each ill-formed byte becomes U+FFFD, and the bytes after it,
// here "a", are left intact.
TEST(FinishedDownloads, PathTextReplacesIllFormedBytes) {
  EXPECT_EQ(kova::downloads::path_text("/x/caf\xC3\xA9"), "/x/caf\xC3\xA9");
  EXPECT_EQ(kova::downloads::path_text("/x/\xFF"
                                       "a"),
            "/x/\xEF\xBF\xBD"
            "a");
}

}  // namespace
