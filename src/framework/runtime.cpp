/*
 * Runs jobs on two thread pools that share one stop flag. A fixed set of workers, started at
 * construction, pulls from one queue. A blocking pool gets a new thread from spawn_blocking
 * whenever queued jobs outnumber idle threads, up to a bound. Every job runs outside its pool's
 * lock through run_guarded. shutdown sets the flag under both locks, drops queued jobs, wakes all
 * threads and joins the workers, then the blocking threads.
 */
#include "framework/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace fw {

// A bound of zero becomes one. Zero workers means one per hardware thread, and at least one when
// hardware_concurrency reports 0.
Runtime::Runtime(std::size_t workers, std::size_t max_blocking) : max_blocking_(max_blocking ? max_blocking : 1) {
  if (workers == 0) workers = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  {
    // Both locks are held together so that each pool's waiters see the flag under their own mutex.
    // A second call returns here.
    std::scoped_lock lock(tasks_.mutex, blocking_.mutex);
    if (stopping_) return;
    stopping_ = true;
    tasks_.queue.clear();
    blocking_.queue.clear();
  }
  tasks_.cv.notify_all();
  blocking_.cv.notify_all();
  for (auto& t : workers_) t.join();
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(blocking_.mutex);
    // The list is swapped out under the lock but joined after releasing it, because a blocking
    // thread must retake this mutex to leave its wait.
    blocking.swap(blocking_threads_);
  }
  for (auto& t : blocking) t.join();
}

void Runtime::run_guarded(Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "runtime: a task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "runtime: a task failed\n");
  }
}

bool Runtime::spawn(Job job) {
  {
    std::lock_guard lock(tasks_.mutex);
    if (stopping_) return false;
    tasks_.queue.push_back(std::move(job));
  }
  tasks_.cv.notify_one();
  return true;
}

void Runtime::worker_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(tasks_.mutex);
      // Wakes on stop or on work. On stop it returns with no job, since shutdown has already
      // cleared the queue.
      tasks_.cv.wait(lock, [&] { return stopping_ || !tasks_.queue.empty(); });
      if (stopping_) return;
      job = std::move(tasks_.queue.front());
      tasks_.queue.pop_front();
    }
    run_guarded(job);
  }
}

bool Runtime::spawn_blocking(Job job) {
  {
    std::lock_guard lock(blocking_.mutex);
    if (stopping_) return false;
    blocking_.queue.push_back(std::move(job));
    // A thread starts only when queued jobs outnumber parked threads, for example 3 queued with 2
    // idle starts one, and never past max_blocking_.
    if (blocking_.idle < blocking_.queue.size() && blocking_threads_.size() < max_blocking_) {
      blocking_threads_.emplace_back([this] { blocking_loop(); });
    }
  }
  blocking_.cv.notify_one();
  return true;
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(const_cast<std::mutex&>(blocking_.mutex));
  return blocking_threads_.size();
}

void Runtime::blocking_loop() {
  // Blocking threads park between jobs and live until shutdown; the pool never exceeds its bound.
  std::unique_lock lock(blocking_.mutex);
  for (;;) {
    // idle counts threads parked in the wait, and spawn_blocking reads it under this same lock.
    ++blocking_.idle;
    blocking_.cv.wait(lock, [&] { return stopping_ || !blocking_.queue.empty(); });
    --blocking_.idle;
    if (stopping_) return;
    Job job = std::move(blocking_.queue.front());
    blocking_.queue.pop_front();
    // Unlocked while the job runs so that other blocking threads and spawners can proceed.
    lock.unlock();
    run_guarded(job);
    lock.lock();
  }
}

}  // namespace fw
