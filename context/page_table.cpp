/*
 * Serves pages compiled into the program. find hashes a path to its single possible slot through
 * the generated perfect-hash data and then confirms the stored path byte for byte. lookup hands
 * the found entry's bytes to decompress_page. That function streams them through a Brotli decoder
 * in fixed chunks and accepts the result only if the input is exactly one complete stream.
 */
#include "context/page_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "tools/perfect_hash.hpp"

namespace kova {

namespace {

constexpr std::size_t kWorkBufferSize = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

// A function-local static, built once on first call; C++ makes that initialization thread-safe.
const EmbeddedPageTable& EmbeddedPageTable::get() {
  static const EmbeddedPageTable table(kCompiledPages);
  return table;
}

// A perfect hash yields a slot for any key, even an unknown one, so the path comparison below is
// what rejects misses. The empty check keeps find_slot from being handed zero buckets or zero
// entries.
const EmbeddedPageEntry* EmbeddedPageTable::find(std::string_view key) const noexcept {
  if (data_.entries.empty() || data_.displacements.empty()) return nullptr;
  const std::size_t slot = perfect_hash::find_slot(key, data_.seed, data_.displacements.data(),
                                                   data_.displacements.size(), data_.entries.size());
  const EmbeddedPageEntry& entry = data_.entries[slot];
  if (entry.path.size() != key.size()) return nullptr;
  if (std::memcmp(entry.path.data(), key.data(), key.size()) != 0) return nullptr;
  return &entry;
}

std::optional<fw::Bytes> EmbeddedPageTable::lookup(std::string_view key) const {
  const EmbeddedPageEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return decompress_page(entry->stored);
}

std::optional<fw::Bytes> decompress_page(std::span<const std::uint8_t> stored) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  fw::Bytes plain;
  // The stored size serves only as a first guess at capacity, since plain output is usually
  // larger.
  plain.reserve(stored.size());
  std::array<std::uint8_t, kWorkBufferSize> input{};
  std::array<std::uint8_t, kWorkBufferSize> output{};
  std::size_t fed = 0;  // stored bytes copied into the input buffer so far
  std::size_t available_in = 0;
  const std::uint8_t* next_in = input.data();

  for (;;) {
    // New input is copied in only once the decoder has consumed everything it was given, so unread
    // bytes are never overwritten.
    if (available_in == 0 && fed < stored.size()) {
      const std::size_t chunk = std::min(kWorkBufferSize, stored.size() - fed);
      std::memcpy(input.data(), stored.data() + fed, chunk);
      fed += chunk;
      next_in = input.data();
      available_in = chunk;
    }
    std::size_t available_out = output.size();
    std::uint8_t* next_out = output.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    plain.insert(plain.end(), output.data(), next_out);

    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Exactly one stream: bytes after its end mean the entry is not what was stored.
        if (available_in != 0 || fed != stored.size()) return std::nullopt;
        return plain;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (fed == stored.size()) return std::nullopt;  // the stream is cut short
        break;
      // The output buffer was already appended above, so the next pass reuses it while the pending
      // input carries over.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace kova
