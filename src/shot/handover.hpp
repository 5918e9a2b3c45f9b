#pragma once
// Pictures handed over to the portal page: kept in memory under an id until the portal takes
// them, says it could not store them, or nobody claims them in time. Qt-free; any thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kova::shot {

// The id of a picture saved at that moment: whole milliseconds since 1970 as decimal text; a
// clock set before 1970 gives "0".
std::string screenshot_id(std::chrono::system_clock::time_point now);

class PendingShots {
 public:
  // A picture under an id that is already there replaces it.
  void insert(const std::string& id, std::vector<std::uint8_t> bytes);
  // Removes and returns the picture, or nothing when the id is not kept.
  std::optional<std::vector<std::uint8_t>> take(const std::string& id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>> shots_;
};

PendingShots& pending_shots();

inline constexpr const char* kUnclaimedText =
    "kova's page didn't take it (signed out, or the tunnel down?). It's on the clipboard.";

// How long a handed-over picture waits for the portal: 30 s, scaled by KOVA_TEST_TIME_SCALE when
// the environment sets it to a number in (0, 1] (tests only).
std::chrono::milliseconds unclaimed_wait();

}  // namespace kova::shot
