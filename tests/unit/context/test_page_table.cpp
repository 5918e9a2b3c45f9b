/*
 * Checks the page table compiled into the program against the build's staged list,
 * `page_table_manifest.txt`, which maps each table path to its source file. `read_manifest` parses
 * that list and `expected_paths` derives what it must contain from `dist/` plus five fixed vendor
 * paths. The tests then compare every lookup with the source bytes, check each stream's window,
 * try near-miss keys and serve vendor files through `fw::serve_local_page`. `OwnTable` builds
 * small tables from `perfect_hash::build_index` to reach the decompressor's failure paths. The
 * index itself is checked last.
 */
#include "context/page_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "framework/local_pages.hpp"
#include "tools/perfect_hash.hpp"

namespace {

namespace fs = std::filesystem;
using fw::Bytes;

// Failure to open is recorded with EXPECT rather than ASSERT, so the caller still gets a byte
// vector, empty when nothing could be read. The extra parentheses keep the declaration from
// parsing as a function.
Bytes read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << file;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The staged list the build compressed: table path -> source file.
std::map<std::string, fs::path> read_manifest() {
  // Each line is "path<TAB>file", split at the first tab. A line with no tab is flagged and
  // skipped. On a repeated path, `emplace` keeps the first one.
  std::ifstream in(fs::path(KOVA_BINARY_DIR) / "generated" / "page_table_manifest.txt");
  EXPECT_TRUE(in) << "no page table manifest in the build folder";
  std::map<std::string, fs::path> manifest;
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << line;
    if (tab != std::string::npos) manifest.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return manifest;
}

// What the table must hold: every file of dist/ under its relative path, and the vendor files.
std::set<std::string> expected_paths() {
  // Each regular file under `dist/` becomes "/" plus its relative path in generic form, so a
  // Windows "a\b.js" is listed as "/a/b.js".
  std::set<std::string> paths = {"/vendor/xterm.js", "/vendor/xterm.css", "/vendor/addon-fit.js",
                                 "/vendor/addon-web-links.js", "/jsQR.js"};
  const fs::path dist = fs::path(KOVA_SOURCE_DIR) / "dist";
  // A checkout with no pages yet has no dist/ folder at all.
  for (const auto& entry :
       fs::exists(dist) ? fs::recursive_directory_iterator(dist) : fs::recursive_directory_iterator()) {
    if (entry.is_regular_file()) paths.insert("/" + entry.path().lexically_relative(dist).generic_string());
  }
  return paths;
}

TEST(CompiledPages, StageEveryDistFileAndTheVendorFilesFromTheBuildsInstall) {
  const auto manifest = read_manifest();
  std::set<std::string> staged;
  for (const auto& [path, file] : manifest) staged.insert(path);
  EXPECT_EQ(staged, expected_paths());

  const fs::path node_modules = fs::path(KOVA_BINARY_DIR) / "npm" / "node_modules";
  EXPECT_EQ(manifest.at("/vendor/xterm.js"), node_modules / "@xterm/xterm/lib/xterm.js");
  EXPECT_EQ(manifest.at("/vendor/xterm.css"), node_modules / "@xterm/xterm/css/xterm.css");
  EXPECT_EQ(manifest.at("/vendor/addon-fit.js"), node_modules / "@xterm/addon-fit/lib/addon-fit.js");
  EXPECT_EQ(manifest.at("/vendor/addon-web-links.js"), node_modules / "@xterm/addon-web-links/lib/addon-web-links.js");
  EXPECT_EQ(manifest.at("/jsQR.js"), node_modules / "jsqr/dist/jsQR.js");
}

TEST(CompiledPages, HoldExactlyTheStagedFilesByteForByte) {
  const auto manifest = read_manifest();
  const auto& table = kova::EmbeddedPageTable::get();
  // Equal counts, together with the distinct-path count below, mean the table repeats no path and
  // holds nothing unstaged.
  ASSERT_EQ(table.size(), manifest.size());

  std::set<std::string> in_table;
  for (const auto& entry : table.entries()) in_table.emplace(entry.path);
  EXPECT_EQ(in_table.size(), manifest.size());

  for (const auto& [path, file] : manifest) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(in_table.count(path));
    const auto plain = table.lookup(path);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, read_file(file));
  }
}

TEST(CompiledPages, StoreOneBrotliStreamWithA22BitWindowPerFile) {
  const auto& table = kova::EmbeddedPageTable::get();
  for (const auto& entry : table.entries()) {
    SCOPED_TRACE(std::string(entry.path));
    // Even an empty file keeps a stored stream of at least one byte.
    ASSERT_FALSE(entry.stored.empty());
    if (table.lookup(entry.path).value_or(Bytes{}).empty()) continue;  // an empty file's stream names no window
    // Stream header: WBITS 17 + n is coded as bit 1 then n in three bits; 22 gives 0b1011.
    EXPECT_EQ(entry.stored[0] & 0x0F, 0x0B);
  }
}

TEST(CompiledPages, FindNothingForNearMisses) {
  const auto manifest = read_manifest();
  const auto& table = kova::EmbeddedPageTable::get();
  for (const auto& [path, file] : manifest) {
    std::string upper = path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each variant differs from a real key by one change: case, a trailing or extra leading slash,
    // a missing first or last character, an added ".html", a trailing NUL, or nothing at all.
    const std::vector<std::string> misses = {upper,
                                             path + "/",
                                             "/" + path,
                                             path.substr(1),
                                             path.substr(0, path.size() - 1),
                                             path + ".html",
                                             path + std::string(1, '\0'),
                                             ""};
    for (const std::string& miss : misses) {
      // A variant that is itself a staged path, such as "/setup" + ".html" when both exist, is
      // skipped because finding it is correct.
      if (manifest.count(miss)) continue;
      EXPECT_FALSE(table.lookup(miss).has_value()) << "found " << miss;
    }
  }
}

TEST(CompiledPages, ServeTheVendorFilesThroughTheLocalOrigin) {
  const auto manifest = read_manifest();
  const auto& table = kova::EmbeddedPageTable::get();
  const fw::PageLookup lookup = [&](std::string_view key) { return table.lookup(key); };
  // A query string, an encoded slash and a backslash must all resolve to the same JavaScript file
  // with status 200.
  for (const char* url : {"kova://localhost/vendor/xterm.js?v=1", "kova://localhost/vendor%2Fxterm.js",
                          "kova://localhost/vendor\\xterm.js"}) {
    SCOPED_TRACE(url);
    const auto r = fw::serve_local_page(url, "kova://localhost", "kova://localhost", lookup);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/javascript");
    EXPECT_EQ(r.body, read_file(manifest.at("/vendor/xterm.js")));
  }
  const auto css =
      fw::serve_local_page("kova://localhost/vendor/xterm.css", "kova://localhost", "kova://localhost", lookup);
  EXPECT_EQ(css.header("Content-Type"), "text/css");
  EXPECT_EQ(css.body, read_file(manifest.at("/vendor/xterm.css")));
}

// --- A table of our own, to reach the decompression's failure paths -------------------------

Bytes brotli(const Bytes& plain) {
  // The output buffer is sized to Brotli's worst case and then shrunk to the written size. Quality
  // 11 with a 22-bit window matches what the window test expects of the real table.
  Bytes out(BrotliEncoderMaxCompressedSize(plain.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, plain.size(), plain.data(), &size, out.data()));
  out.resize(size);
  return out;
}

struct OwnTable {
  // Each file is placed at the slot the index gave its key, because lookup goes through
  // `find_slot`. Entries are filled in a second pass, since the first pass writes slots out of
  // file order.
  explicit OwnTable(std::vector<std::pair<std::string, Bytes>> files) {
    std::vector<std::string> keys;
    for (const auto& f : files) keys.push_back(f.first);
    auto index = kova::perfect_hash::build_index(keys);
    EXPECT_TRUE(index.has_value());
    seed = index->seed;
    displacements = index->displacements;
    paths.resize(files.size());
    stored.resize(files.size());
    entries.resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::size_t slot = index->slots[i];
      paths[slot] = files[i].first;
      stored[slot] = std::move(files[i].second);
    }
    for (std::size_t slot = 0; slot < files.size(); ++slot) entries[slot] = {paths[slot], stored[slot]};
  }
  kova::EmbeddedPageTable table() const { return kova::EmbeddedPageTable({seed, displacements, entries}); }

  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;
  std::vector<std::string> paths;
  std::vector<Bytes> stored;
  std::vector<kova::EmbeddedPageEntry> entries;
};

// The fixed seed makes the noise identical on every run. Random bytes barely compress, which keeps
// the stored stream large.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(PageTable, DecompressesWholeStreamsAndRefusesBrokenOnes) {
  const Bytes big(3 << 20, 'k');               // grows far past the stored size
  const Bytes noise = random_bytes(50000, 7);  // stored larger than the 4096-byte working buffer
  const Bytes good = brotli(noise);
  // Dropping the last 10 bytes leaves a stream that never ends, and one added byte follows a
  // finished stream. Both, like the three 0xFF bytes, must give no value rather than partial
  // output.
  Bytes truncated(good.begin(), good.end() - 10);
  Bytes trailing = good;
  trailing.push_back(0);

  const OwnTable own({{"/big.txt", brotli(big)},
                      {"/noise.bin", good},
                      {"/empty.txt", brotli({})},
                      {"/truncated.bin", truncated},
                      {"/trailing.bin", trailing},
                      {"/not-brotli.bin", {0xFF, 0xFF, 0xFF}}});
  const auto table = own.table();
  EXPECT_EQ(table.lookup("/big.txt"), big);
  EXPECT_EQ(table.lookup("/noise.bin"), noise);
  // An empty file decompresses to an engaged, empty value, which is not the same as a failed
  // lookup.
  EXPECT_EQ(table.lookup("/empty.txt"), Bytes{});
  for (const char* broken : {"/truncated.bin", "/trailing.bin", "/not-brotli.bin"}) {
    EXPECT_FALSE(table.lookup(broken).has_value()) << broken;
  }
}

TEST(PageTable, ABrokenStreamFallsThroughToTheNextTry) {
  // "/setup" holds an unreadable stream. The test expects `serve_local_page` to go on to
  // "/setup.html" rather than fail the request.
  const OwnTable own({{"/setup", {0x00, 0x01}}, {"/setup.html", brotli(Bytes{'o', 'k'})}});
  const auto table = own.table();
  const auto r = fw::serve_local_page("kova://localhost/setup", "kova://localhost", "kova://localhost",
                                      [&](std::string_view key) { return table.lookup(key); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (Bytes{'o', 'k'}));
}

TEST(PageTable, AnEmptyTableFindsNothing) {
  // Seed 0 with no displacements and no entries: lookups, even of the empty key, must return
  // nothing.
  const kova::EmbeddedPageTable table({0, {}, {}});
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.lookup("/setup.html").has_value());
  EXPECT_FALSE(table.lookup("").has_value());
}

// --- The perfect-hash index ------------------------------------------------------------------

std::vector<std::string> synthetic_keys(std::size_t n) {
  static const char* const kExtensions[] = {".html", ".js", ".css", ".png", ""};
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) {
    // Every third key goes under "/vendor/", and the suffix cycles through five choices. For
    // example, i = 3 gives "/vendor/page-3.png" and i = 4 gives "/page-4".
    keys.push_back((i % 3 == 0 ? "/vendor/" : "/") + std::string("page-") + std::to_string(i) + kExtensions[i % 5]);
  }
  return keys;
}

// `find_slot` must reproduce the slot `build_index` recorded for each key, stay below the key
// count, and never repeat. Together these make n keys fill n slots exactly.
void expect_own_slots(const std::vector<std::string>& keys) {
  const auto index = kova::perfect_hash::build_index(keys);
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->slots.size(), keys.size());
  std::set<std::size_t> used;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t slot = kova::perfect_hash::find_slot(keys[i], index->seed, index->displacements.data(),
                                                           index->displacements.size(), keys.size());
    EXPECT_EQ(slot, index->slots[i]) << keys[i];
    EXPECT_LT(slot, keys.size());
    used.insert(slot);
  }
  EXPECT_EQ(used.size(), keys.size());  // every key has a slot of its own
}

TEST(PerfectHash, GivesEveryKeyASlotOfItsOwn) {
  expect_own_slots(synthetic_keys(1000));
  expect_own_slots(synthetic_keys(25));
  expect_own_slots({"/only.html"});
  // "a" next to "A" checks case, and the two-byte "a\0" next to "a" checks that hashing covers the
  // full length rather than stopping at a NUL.
  expect_own_slots({"", "/", "//", "a", "A", std::string("a\0", 2)});
}

TEST(PerfectHash, RefusesRepeatedKeys) {
  // A repeated key cannot get a slot of its own, so `build_index` gives no value.
  EXPECT_FALSE(kova::perfect_hash::build_index({"/a.js", "/b.js", "/a.js"}).has_value());
}

}  // namespace
