#pragma once
// Perfect-hash index for a fixed set of text keys (hash and displace).
//
// One seeded 64-bit hash of the key picks a bucket; the bucket's displacement, mixed into the
// same hash, picks the slot. The builder searches a seed and one displacement per bucket so that
// every key lands in a slot of its own, with as many slots as keys. A lookup therefore costs one
// pass over the key's bytes and one comparison with the slot's key.
//
// The hashing half is used at run time by the page table; the building half by the page table
// generator (and its tests).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kova::perfect_hash {

// Seeded FNV-1a over the key's bytes, finished with a 64-bit avalanche so that every bit of the
// result depends on every byte.
constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

constexpr std::uint64_t hash(std::string_view key, std::uint64_t seed) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(seed);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return mix64(h);
}

constexpr std::size_t bucket_of(std::uint64_t h, std::size_t bucket_count) noexcept {
  return static_cast<std::size_t>((h >> 32) % bucket_count);
}

constexpr std::size_t slot_of(std::uint64_t h, std::uint32_t displacement, std::size_t slot_count) noexcept {
  return static_cast<std::size_t>(mix64(h + displacement * 0x9e3779b97f4a7c15ULL) % slot_count);
}

// The slot of a key in a built index; slot_count and bucket_count must not be zero.
constexpr std::size_t find_slot(std::string_view key, std::uint64_t seed, const std::uint32_t* displacements,
                                std::size_t bucket_count, std::size_t slot_count) noexcept {
  const std::uint64_t h = hash(key, seed);
  return slot_of(h, displacements[bucket_of(h, bucket_count)], slot_count);
}

struct Index {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;  // one per bucket
  std::vector<std::size_t> slots;            // slots[i]: the slot of keys[i]; a permutation of 0..n-1
};

namespace detail {

inline constexpr std::size_t kKeysPerBucket = 3;
inline constexpr std::uint32_t kMaxDisplacement = 1u << 22;
inline constexpr std::uint64_t kMaxSeeds = 64;

inline std::size_t bucket_count_for(std::size_t key_count) {
  return std::max<std::size_t>(1, (key_count + kKeysPerBucket - 1) / kKeysPerBucket);
}

// Finds a displacement that puts every key of one bucket into a free slot of its own.
inline std::optional<std::uint32_t> place_bucket(const std::vector<std::uint64_t>& hashes,
                                                 const std::vector<std::size_t>& members, std::vector<bool>& taken,
                                                 std::vector<std::size_t>& slots) {
  const std::size_t n = taken.size();
  std::vector<std::size_t> chosen(members.size());
  for (std::uint32_t d = 0; d < kMaxDisplacement; ++d) {
    bool fits = true;
    for (std::size_t i = 0; i < members.size() && fits; ++i) {
      chosen[i] = slot_of(hashes[members[i]], d, n);
      fits = !taken[chosen[i]] && std::find(chosen.begin(), chosen.begin() + i, chosen[i]) == chosen.begin() + i;
    }
    if (!fits) continue;
    for (std::size_t i = 0; i < members.size(); ++i) {
      taken[chosen[i]] = true;
      slots[members[i]] = chosen[i];
    }
    return d;
  }
  return std::nullopt;
}

inline bool has_equal_hashes(const std::vector<std::uint64_t>& hashes, const std::vector<std::size_t>& members) {
  std::unordered_set<std::uint64_t> seen;
  for (std::size_t i : members) {
    if (!seen.insert(hashes[i]).second) return true;
  }
  return false;
}

inline std::optional<Index> try_seed(const std::vector<std::string>& keys, std::uint64_t seed) {
  const std::size_t n = keys.size();
  Index index;
  index.seed = seed;
  index.displacements.assign(bucket_count_for(n), 0);
  index.slots.assign(n, 0);

  std::vector<std::uint64_t> hashes(n);
  std::vector<std::vector<std::size_t>> buckets(index.displacements.size());
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = hash(keys[i], seed);
    buckets[bucket_of(hashes[i], buckets.size())].push_back(i);
  }
  // Largest buckets first, while most slots are still free.
  std::vector<std::size_t> order(buckets.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<bool> taken(n, false);
  for (std::size_t b : order) {
    if (buckets[b].empty()) break;
    if (has_equal_hashes(hashes, buckets[b])) return std::nullopt;  // no displacement separates them
    const auto d = place_bucket(hashes, buckets[b], taken, index.slots);
    if (!d) return std::nullopt;
    index.displacements[b] = *d;
  }
  return index;
}

}  // namespace detail

// Builds an index in which every key has a slot of its own. Answers nothing when the keys are not
// all different (no index can separate equal keys) or, in theory, when no seed works.
inline std::optional<Index> build_index(const std::vector<std::string>& keys) {
  if (std::unordered_set<std::string_view>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
  for (std::uint64_t seed = 0; seed < detail::kMaxSeeds; ++seed) {
    if (auto index = detail::try_seed(keys, seed)) return index;
  }
  return std::nullopt;
}

}  // namespace kova::perfect_hash
