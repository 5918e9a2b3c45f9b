/*
 * Keeps handed-over screenshot bytes in a mutex-guarded map keyed by a millisecond id, from which
 * take removes each picture once, and works out how long a picture may wait unclaimed.
 */
#include "shot/handover.hpp"

#include <cmath>
#include <cstdlib>

namespace kova::shot {

std::string screenshot_id(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return std::to_string(ms < 0 ? 0 : ms);
}

void PendingShots::insert(const std::string& id, std::vector<std::uint8_t> bytes) {
  std::vector<std::uint8_t> old;
  std::lock_guard lock(mutex_);
  auto& slot = shots_[id];
  // old is declared before the lock, so the replaced picture is freed after the lock is released.
  old.swap(slot);
  slot = std::move(bytes);
}

std::optional<std::vector<std::uint8_t>> PendingShots::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = shots_.find(id);
  if (it == shots_.end()) return std::nullopt;
  auto bytes = std::move(it->second);
  shots_.erase(it);
  return bytes;
}

std::size_t PendingShots::size() const {
  std::lock_guard lock(mutex_);
  return shots_.size();
}

PendingShots& pending_shots() {
  static PendingShots shots;
  return shots;
}

std::chrono::milliseconds unclaimed_wait() {
  std::chrono::milliseconds wait{30000};
  if (const char* text = std::getenv("KOVA_TEST_TIME_SCALE")) {
    char* end = nullptr;
    const double scale = std::strtod(text, &end);
    // Only text that parses completely as a number in (0, 1] applies: 0.01 gives 300 ms, and a
    // tiny scale still waits at least 1 ms.
    if (end != text && *end == '\0' && scale > 0 && scale <= 1)
      wait = std::chrono::milliseconds(std::max<long long>(1, std::llround(30000.0 * scale)));
  }
  return wait;
}

}  // namespace kova::shot
