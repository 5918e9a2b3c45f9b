#pragma once
// What the connect and watchdog tests share: a host that records where web view "main" was sent
// and runs the reconnect jobs on threads of its own, and a fixture with a Connector on the fake
// wireproxy, a resolver of the test's own and a private preferences file.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/command_error.hpp"
#include "support/eventually.hpp"
#include "tunnel/connect.hpp"
#include "unit/tunnel/tunnel_test_support.hpp"

namespace kova::test {

using namespace std::chrono_literals;

inline const std::string kNodeA = "127.0.0.2";
inline const std::string kNodeB = "127.0.0.3";

// Where web view "main" went, in order: "portal", "setup", "setup#switching".
class RecordingHost final : public ConnectHost {
 public:
  std::optional<std::string> config;
  std::filesystem::path folder;
  bool run_jobs = true;             // false: jobs are counted, not run
  std::function<void()> on_portal;  // runs as the portal is opened
  std::atomic<bool> program_exiting{false};

  std::optional<std::string> stored_config() override {
    std::lock_guard lock(mutex_);
    return config;
  }
  void set_config(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    config = std::move(text);
  }
  std::filesystem::path wireproxy_path() override { return fake_wireproxy(); }
  std::filesystem::path data_folder() override { return folder; }
  bool exiting() const override { return program_exiting.load(); }

  bool open_portal(const Guard& still_current) override {
    std::lock_guard lock(mutex_);
    if (!still_current()) return false;
    if (on_portal) on_portal();
    record_locked("portal");
    return true;
  }
  void show_setup(std::string_view fragment, Guard still_wanted) override {
    std::lock_guard lock(mutex_);
    if (still_wanted && !still_wanted()) return;
    record_locked("setup" + std::string(fragment));
  }
  bool run_blocking(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    ++jobs_started_;
    if (run_jobs) threads_.emplace_back(std::move(job));
    return true;
  }

  std::vector<std::string> navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
  }
  int jobs_started() const {
    std::lock_guard lock(mutex_);
    return jobs_started_;
  }
  // Waits until `count` navigations have been made; answers them.
  std::vector<std::string> wait_for_navigations(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return navigations_.size() >= count; });
    return navigations_;
  }
  // Joins every job, also those that jobs started.
  void join_jobs() {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (auto& t : threads) t.join();
    }
  }

 private:
  void record_locked(std::string what) {
    navigations_.push_back(std::move(what));
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> navigations_;
  std::vector<std::thread> threads_;
  int jobs_started_ = 0;
};

inline bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class ConnectFixture : public testing::Test {
 protected:
  void SetUp() override {
    host_.folder = dir_.path() / "data";
    host_.config = sample_config("nodes.kova.test:51820");
  }
  void TearDown() override {
    tunnel::stop_wireproxy(state_);
    host_.join_jobs();
    connector_.reset();
  }

  // Watchdog ticks of 20 ms, a probe every 5th.
  static ConnectSettings fast() {
    ConnectSettings settings;
    settings.watchdog.tick = 20ms;
    settings.watchdog.probe_every = 5;
    return settings;
  }

  // Builds the connector; the resolver names `resolved` for every host.
  Connector& make(std::vector<std::string> resolved = {kNodeA, kNodeB}, ConnectSettings settings = fast()) {
    settings.tunnel.resolve = [this, resolved](const std::string&, std::uint16_t) {
      if (during_resolve_) during_resolve_();
      return tunnel::Resolution{resolved};
    };
    settings.tunnel.timing.ready_poll = 20ms;
    connector_ = std::make_unique<Connector>(state_, prefs_, host_, std::move(settings));
    return *connector_;
  }

  // The pids of every fake wireproxy started so far.
  std::vector<pid_t> started_pids() const {
    std::vector<pid_t> pids;
    for (const auto& line : recorded(record_, "start ")) {
      const auto at = line.find("pid=");
      if (at != std::string::npos) pids.push_back(static_cast<pid_t>(std::stol(line.substr(at + 4))));
    }
    return pids;
  }
  // The endpoints the fake was started on, in order.
  std::vector<std::string> started_endpoints() const {
    std::vector<std::string> endpoints;
    for (const auto& line : recorded(record_, "start endpoint=")) endpoints.push_back(line.substr(0, line.find(' ')));
    return endpoints;
  }
  std::size_t running_wireproxies() const {
    std::size_t count = 0;
    for (pid_t pid : started_pids()) count += process_alive(pid) ? 1 : 0;
    return count;
  }
  bool slot_filled() {
    return state_.tunnel.with([](std::optional<platform::ChildProcess>& slot) { return slot.has_value(); });
  }
  std::optional<pid_t> slot_pid() {
    return state_.tunnel.with([](std::optional<platform::ChildProcess>& slot) -> std::optional<pid_t> {
      if (!slot) return std::nullopt;
      return slot->pid();
    });
  }

  TempDir dir_;
  std::filesystem::path record_ = dir_.path() / "record.txt";
  ScopedEnv record_env_{"FAKE_WIREPROXY_RECORD", record_.string()};
  AppState state_{free_port()};
  Prefs prefs_{dir_.path() / "data"};
  RecordingHost host_;
  std::function<void()> during_resolve_;
  std::unique_ptr<Connector> connector_;
};

}  // namespace kova::test
