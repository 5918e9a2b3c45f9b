#pragma once
// The async runtime: a fixed set of workers (one per processor) for command tasks, and a
// blocking pool that grows on demand up to a bound for long blocking waits. Tasks are plain
// functions; a task with a long wait hands that part to the blocking pool.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fw {

class Runtime {
 public:
  using Job = std::function<void()>;
  static constexpr std::size_t kMaxBlockingThreads = 512;

  explicit Runtime(std::size_t workers = 0, std::size_t max_blocking = kMaxBlockingThreads);
  ~Runtime();  // finishes queued jobs' current runs, drops the rest, joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Both return false once the runtime is shutting down (the job is then not run).
  bool spawn(Job job);
  bool spawn_blocking(Job job);

  void shutdown();
  std::size_t worker_count() const { return workers_.size(); }
  std::size_t blocking_threads() const;

 private:
  struct Pool {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Job> queue;
    std::size_t idle = 0;
  };
  void worker_loop();
  void blocking_loop();
  static void run_guarded(Job& job);

  Pool tasks_;
  Pool blocking_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_threads_;  // guarded by blocking_.mutex
  std::size_t max_blocking_;
  bool stopping_ = false;  // guarded by both pools' mutexes (set under each)
};

}  // namespace fw
