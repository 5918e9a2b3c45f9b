#include "core/browser_args.hpp"

#include <mutex>

namespace kova {

namespace {

struct BrowserArgsCell {
  std::mutex mutex;
  std::optional<std::string> value;
};

BrowserArgsCell& browser_args_cell() {
  static BrowserArgsCell cell;
  return cell;
}

}  // namespace

std::string browser_args(std::uint16_t pac_port) {
  return "--proxy-pac-url=http://127.0.0.1:" + std::to_string(pac_port) + "/proxy.pac";
}

void remember_browser_args(const std::string& args) {
  auto& cell = browser_args_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.value) cell.value = args;
}

std::optional<std::string> remembered_browser_args() {
  auto& cell = browser_args_cell();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

}  // namespace kova
