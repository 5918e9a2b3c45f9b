// The preferences store on real files in temporary folders.
#include "core/prefs.hpp"
#include "support/scoped.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.hpp"
#include "core/command_error.hpp"
#include "platform/folders.hpp"

namespace {

namespace fs = std::filesystem;
using kova::Prefs;

using TempFolder = kova::test::TempFolder;

// Writes the bytes exactly as given, truncating any old file; binary mode keeps "\r\n" and other
// bytes unchanged, and the temporary stream flushes and closes at the end of the statement.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Returns the file's bytes unchanged, so a test can compare the store's output with an expected
// string byte for byte.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lists only the names, in whatever order the directory yields them; callers compare against a
// one-name list, which shows that no side file from a write was left behind.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// Wraps `inner` in `depth` pairs of brackets, e.g. nested(3, "x") gives "[[[x]]]"; the read cases
// use depth 200 (rejected) and depth 100 (accepted).
std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

// The value each accessor is expected to return; a default-constructed one (false, false, none,
// none, none, empty) is what any unreadable or unusable file must yield.
struct Defaults {
  bool close_to_tray = false;
  bool share_with_browser = false;
  std::optional<std::string> previous_proxy_script;
  std::optional<std::string> preferred_node;
  std::optional<std::string> primary_node;
  std::vector<std::string> known_nodes;
};

// Builds the expected result for cases that differ only in the two flags, leaving the texts and
// the node list at their defaults.
Defaults flags(bool close_to_tray, bool share_with_browser) {
  Defaults d;
  d.close_to_tray = close_to_tray;
  d.share_with_browser = share_with_browser;
  return d;
}

struct ReadCase {
  const char* name;
  std::optional<std::string> file;  // none: no file at all
  Defaults expected;
};

// Cases that are not exactly one JSON object yield all defaults, including a leading byte-order
// mark, trailing text, or invalid UTF-8 anywhere. closeToTray copies shareWithBrowser only when it
// is not a boolean. Mistyped text keys read as none, and non-string entries in knownNodes are
// dropped.
TEST(Prefs, ReadsEveryKeyAsItsTypeOrItsDefault) {
  const std::vector<ReadCase> cases = {
      {"no file", std::nullopt, {}},
      {"empty file", "", {}},
      {"array", "[1,2]", {}},
      {"plain text", "plain text", {}},
      {"string value", "\"{}\"", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"shareWithBrowser\":true}", {}},
      {"text after the object", "{\"shareWithBrowser\":true} x", {}},
      {"two objects", "{\"shareWithBrowser\":true}{}", {}},
      {"not UTF-8", "{\"primaryNode\":\"\xFF\",\"shareWithBrowser\":true}", {}},
      {"nested too deep", "{\"x\":" + nested(200, "") + ",\"shareWithBrowser\":true}", {}},
      {"nested within reason", "{\"x\":" + nested(100, "\"[{\"") + ",\"shareWithBrowser\":true}", flags(true, true)},
      {"white space around", " \n\t{\"shareWithBrowser\":true}\r\n ", flags(true, true)},
      {"closeToTray absent falls back to sharing", "{\"shareWithBrowser\":true}", flags(true, true)},
      {"closeToTray as a string is absent", "{\"closeToTray\":\"true\",\"shareWithBrowser\":true}", flags(true, true)},
      {"closeToTray string without sharing", "{\"closeToTray\":\"true\"}", flags(false, false)},
      {"closeToTray false wins over sharing", "{\"closeToTray\":false,\"shareWithBrowser\":true}", flags(false, true)},
      {"closeToTray true, sharing mistyped", "{\"closeToTray\":true,\"shareWithBrowser\":1}", flags(true, false)},
      {"texts and nodes",
       "{\"previousProxyScript\":\"http://pac.example/x.pac\",\"preferredNode\":\"10.0.0.1\","
       "\"primaryNode\":\"10.0.0.9\",\"knownNodes\":[\"10.0.0.2\",\"10.0.0.3\"]}",
       {false, false, "http://pac.example/x.pac", "10.0.0.1", "10.0.0.9", {"10.0.0.2", "10.0.0.3"}}},
      {"nulls and wrong types",
       "{\"previousProxyScript\":null,\"preferredNode\":false,\"primaryNode\":5,"
       "\"knownNodes\":[\"10.0.0.2\",7,null,[\"x\"],\"10.0.0.3\"]}",
       {false, false, std::nullopt, std::nullopt, std::nullopt, {"10.0.0.2", "10.0.0.3"}}},
      {"knownNodes not an array", "{\"knownNodes\":\"10.0.0.2\"}", {}},
  };
  // Each case gets a fresh folder, so no file from an earlier case can leak into the next.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    // The store is built before the file exists, so these checks pass only if every accessor reads
    // the file at call time rather than when the store is constructed.
    const Prefs prefs(folder.path());
    if (c.file) write_file(folder.path() / "preferences.json", *c.file);
    EXPECT_EQ(prefs.close_to_tray(), c.expected.close_to_tray);
    // The free function must agree with the member accessor in every case.
    EXPECT_EQ(kova::get_close_to_tray(prefs), c.expected.close_to_tray);
    EXPECT_EQ(prefs.share_with_browser(), c.expected.share_with_browser);
    EXPECT_EQ(prefs.previous_proxy_script(), c.expected.previous_proxy_script);
    EXPECT_EQ(prefs.preferred_node(), c.expected.preferred_node);
    EXPECT_EQ(prefs.primary_node(), c.expected.primary_node);
    EXPECT_EQ(prefs.known_nodes(), c.expected.known_nodes);
    // read() yields an object even when the file is missing or invalid, so callers can always
    // index into it.
    EXPECT_TRUE(prefs.read().is_object());
  }
}

// A directory named preferences.json cannot be read as a file; reading must fall back to an empty
// object instead of throwing.
TEST(Prefs, ReadsAFolderInPlaceOfTheFileAsDefaults) {
  TempFolder folder;
  fs::create_directory(folder.path() / "preferences.json");
  const Prefs prefs(folder.path());
  EXPECT_EQ(prefs.read(), fw::Json::object());
  EXPECT_FALSE(prefs.close_to_tray());
}

struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // none: no file
  std::function<void(const Prefs&)> write;
  std::string after;  // the file's exact bytes
};

// Each write keeps unknown keys and values unchanged, including the integer 18446744073709551615
// (2^64−1). Output is compact, with the keys of every nested object sorted. A none value is
// written as null. Invalid input is replaced by an object holding only the written key.
TEST(Prefs, WritesOneKeyKeepsTheRestAndWritesCompactSortedJson) {
  const std::vector<WriteCase> cases = {
      {"no file", std::nullopt, [](const Prefs& p) { EXPECT_TRUE(kova::set_close_to_tray(p, true)); },
       R"({"closeToTray":true})"},
      {"array replaced", "[1,2]", [](const Prefs& p) { p.set_share_with_browser(false); },
       R"({"shareWithBrowser":false})"},
      {"plain text replaced", "plain text", [](const Prefs& p) { p.set_preferred_node("10.0.0.1"); },
       R"({"preferredNode":"10.0.0.1"})"},
      {"unknown keys kept, keys sorted",
       R"({"zeta":{"deep":[1,2.5,"x",{"b":1,"a":2}]},"alpha":null,"closeToTray":false,"Upper":-3})",
       [](const Prefs& p) { EXPECT_FALSE(kova::set_close_to_tray(p, false)); },
       R"({"Upper":-3,"alpha":null,"closeToTray":false,"zeta":{"deep":[1,2.5,"x",{"a":2,"b":1}]}})"},
      {"pretty file made compact", "{\n  \"shareWithBrowser\": true,\n  \"big\": 18446744073709551615\n}\n",
       [](const Prefs& p) { p.set_close_to_tray(true); },
       R"({"big":18446744073709551615,"closeToTray":true,"shareWithBrowser":true})"},
      {"none written as null", R"({"previousProxyScript":"http://old/x.pac"})",
       [](const Prefs& p) { p.set_previous_proxy_script(std::nullopt); }, R"({"previousProxyScript":null})"},
      {"text kept as UTF-8, control characters escaped", "{}",
       [](const Prefs& p) { p.set_primary_node("\xC3\xA9\t\x01\"/\\"); },
       "{\"primaryNode\":\"\xC3\xA9\\t\\u0001\\\"/\\\\\"}"},
      {"known nodes as an array", R"({"knownNodes":[1]})",
       [](const Prefs& p) {
         p.set_known_nodes({"10.0.0.2", "10.0.0.3"});
       },
       R"({"knownNodes":["10.0.0.2","10.0.0.3"]})"},
      {"any JSON value", "{}", [](const Prefs& p) { p.set("extra", fw::Json::parse(R"({"z":[],"a":{}})")); },
       R"({"extra":{"a":{},"z":[]}})"},
  };
  // Unlike the read test, the old bytes are in place before the store is built, so this case's
  // write starts from the existing file.
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path file = folder.path() / "preferences.json";
    if (c.before) write_file(file, *c.before);
    const Prefs prefs(folder.path());
    c.write(prefs);
    EXPECT_EQ(read_file(file), c.after);
    // Exactly one entry remains, so any file used during the write has been renamed or removed.
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"preferences.json"});
  }
}

// Neither "data" nor the folder under it exists yet; the first set must create both levels before
// the file can be written.
TEST(Prefs, FirstWriteMakesAPrivateFolderAndAPrivateFile) {
  TempFolder temp;
  const fs::path folder = temp.path() / "data" / "yvu.qor.kova";
  const Prefs prefs(folder);
  ASSERT_EQ(prefs.path(), folder / "preferences.json");
  // A read before any write gives the default and must not fail on the missing folder.
  EXPECT_FALSE(kova::get_close_to_tray(prefs));
  EXPECT_TRUE(kova::set_close_to_tray(prefs, true));
  EXPECT_TRUE(kova::get_close_to_tray(prefs));

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Only the permission bits are compared; masking with 0777 drops the file-type bits from
  // st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "preferences.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Prefs, ProgramStoreLivesInTheApplicationDataFolder) {
  EXPECT_EQ(Prefs::program().path(), kova::platform::app_data_folder(kova::kIdentifier) / "preferences.json");
}

using kova::test::error_of;

TEST(Prefs, WriteFailuresAnswerTheirSentenceAndLeaveTheFileAsItWas) {
  // A store without a folder throws on every write, while reads still give the empty object and
  // defaults.
  const Prefs nowhere(std::nullopt);
  EXPECT_EQ(error_of([&] { nowhere.set_close_to_tray(true); }), "No app folder");
  EXPECT_EQ(nowhere.read(), fw::Json::object());
  EXPECT_FALSE(nowhere.close_to_tray());

  TempFolder temp;
  write_file(temp.path() / "plain", "x");
  // The "folder" is a regular file, so opening it as a directory fails with ENOTDIR (20).
  const Prefs under_a_file(temp.path() / "plain");
  // Each sentence names the path it failed on.
  EXPECT_EQ(error_of([&] { under_a_file.set_close_to_tray(true); }),
            "Couldn't open the folder " + (temp.path() / "plain").string() + ": Not a directory (os error 20).");
  // The first folder that could not be made is the cause, not the missing folder below it.
  const Prefs below_a_file(temp.path() / "plain" / "app");
  // The check compares only the start of the message (rfind at position 0), so the operating
  // system's reason after the path may be any text.
  const std::string below = error_of([&] { below_a_file.set_close_to_tray(true); });
  EXPECT_EQ(below.rfind("Couldn't create " + (temp.path() / "plain").string() + ": ", 0), 0u) << below;

  const std::string before = R"({"shareWithBrowser":true})";
  write_file(temp.path() / "preferences.json", before);
  const Prefs prefs(temp.path());
  // Serializing the byte 0xFF fails in the JSON library before anything reaches the disk, so the
  // old bytes must survive.
  EXPECT_EQ(error_of([&] { prefs.set_primary_node(std::string("\xFF")); }).rfind("[json.exception.type_error.316]", 0),
            0u);
  EXPECT_EQ(read_file(temp.path() / "preferences.json"), before);
}

// A write that fails half-way (here: the file size limit) must not cost the user the old file.
TEST(Prefs, AWriteThatFailsHalfWayKeepsTheOldFile) {
  TempFolder temp;
  const fs::path file = temp.path() / "preferences.json";
  const std::string before = R"({"closeToTray":true,"preferredNode":"10.0.0.1"})";
  write_file(file, before);
  const Prefs prefs(temp.path());

  // The old file-size limit and SIGXFSZ handler are saved so both can be restored right after the
  // failing write. Otherwise the rest of the test run would keep the 64-byte limit.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // With SIGXFSZ ignored, going past the limit makes the write fail with EFBIG (27) instead of
  // killing the test process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // 64 bytes is enough for the existing file but far below the new file, which holds a 4096-byte
  // value; the write is cut off part-way through.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = error_of([&] { prefs.set_previous_proxy_script(std::string(4096, 'x')); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(error, "Couldn't write " + file.string() + ": File too large (os error 27).");
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(folder_entries(temp.path()), std::vector<std::string>{"preferences.json"});
}

// Every set reads the file, changes one key and writes the whole object back. Unless both stores
// hold one lock across that cycle, a writer could overwrite another key's update and that key
// would be lost.
TEST(Prefs, ConcurrentWritersOfDifferentKeysAllLand) {
  TempFolder temp;
  const Prefs prefs(temp.path());
  // Two stores on the same folder share the program's one lock.
  const Prefs other(temp.path());
  constexpr int kThreads = 8;
  constexpr int kWrites = 10;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Odd-numbered threads use `prefs` and even-numbered ones use `other`, so both store objects
      // write at the same time.
      const Prefs& store = t % 2 ? prefs : other;
      for (int i = 0; i < kWrites; ++i) store.set("k" + std::to_string(t), i);
    });
  }
  for (auto& w : writers) w.join();

  const fw::Json object = fw::Json::parse(read_file(temp.path() / "preferences.json"));
  // Eight keys, k0 to k7, each holding its thread's last value, 9.
  ASSERT_EQ(object.size(), static_cast<std::size_t>(kThreads));
  // A missing key reads as -1, so it fails the check instead of throwing.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(object.value("k" + std::to_string(t), -1), kWrites - 1) << t;
  EXPECT_EQ(folder_entries(temp.path()), std::vector<std::string>{"preferences.json"});
}

TEST(Prefs, AReaderNeverSeesAHalfWrittenFile) {
  TempFolder temp;
  const Prefs prefs(temp.path());
  const std::size_t kBig = 1 << 20;  // large enough that a write in place takes many system calls
  // The first write creates the file before the reader starts, so every read from then on should
  // see a whole 1 MiB string.
  prefs.set("big", std::string(kBig, 'a'));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      const fw::Json object = prefs.read();
      const auto it = object.find("big");
      // A read counts as whole only if "big" is a string of the full length. A missing key, which
      // is what read() gives for a truncated or unparsable file, counts as bad.
      const bool whole = it != object.end() && it->is_string() && it->get_ref<const std::string&>().size() == kBig;
      if (!whole) ++bad_reads;
      ++reads;
    }
  });
  // Twelve full rewrites that alternate between 'a' and 'b', so every write changes the file's
  // content while the reader runs.
  for (int i = 0; i < 12; ++i) prefs.set("big", std::string(kBig, i % 2 ? 'b' : 'a'));
  while (reads < 12) std::this_thread::yield();
  // Stopping only after at least twelve reads makes sure the reader actually ran alongside the
  // writes.
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
}

}  // namespace
