#pragma once
// The program's pages, compiled in: every file of dist/ plus the npm vendor files, each stored
// whole as one Brotli stream and found through a perfect-hash index made at build time
// (tools/pagegen). The table only refers to constant data; nothing is cached, and a lookup
// decompresses the file it finds into a buffer of its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "framework/json.hpp"

namespace kova {

struct EmbeddedPageEntry {
  std::string_view path;                 // "/setup.html", "/vendor/xterm.js"; case counts
  std::span<const std::uint8_t> stored;  // one Brotli stream holding the whole file
};

// The constant data of one table, as the generator lays it out: entries in slot order and one
// displacement per bucket of the perfect-hash index.
struct EmbeddedPageData {
  std::uint64_t seed;
  std::span<const std::uint32_t> displacements;
  std::span<const EmbeddedPageEntry> entries;
};

// Defined in the source that tools/pagegen generates at build time.
extern const EmbeddedPageData kCompiledPages;

class EmbeddedPageTable {
 public:
  // The table compiled into the program.
  static const EmbeddedPageTable& get();

  explicit EmbeddedPageTable(const EmbeddedPageData& data) noexcept : data_(data) {}

  // The plain bytes of the file at `key` (a path with a leading "/"), or nothing when no entry
  // has exactly that path or its stream does not decompress.
  std::optional<fw::Bytes> lookup(std::string_view key) const;

  std::size_t size() const noexcept { return data_.entries.size(); }
  // Every entry in slot order; an entry's stored size is entry.stored.size().
  std::span<const EmbeddedPageEntry> entries() const noexcept { return data_.entries; }

 private:
  const EmbeddedPageEntry* find(std::string_view key) const noexcept;

  EmbeddedPageData data_;
};

// Decompresses one whole Brotli stream; nothing when the bytes are not exactly one valid stream.
std::optional<fw::Bytes> decompress_page(std::span<const std::uint8_t> stored);

}  // namespace kova
