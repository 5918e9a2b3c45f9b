/*
 * Runs posted jobs one at a time in posting order: post queues a job and starts a drainer only
 * when none runs, and the drainer takes jobs until the queue is empty.
 */
#include "core/serial_queue.hpp"

#include <exception>
#include <string>
#include <utility>

#include "core/command_error.hpp"

namespace kova {
namespace {

void run_job(SerialQueue::Job& job) {
  auto& responder = *job.responder;
  try {
    responder.resolve(job.work());
  } catch (const CommandError& e) {
    responder.reject(e.what());
  } catch (const std::exception& e) {
    responder.reject("The command " + responder.command() + " failed (" + e.what() + ").");
  }
}

}  // namespace

void SerialQueue::post(fw::Runtime& runtime, Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // A running drainer will reach this job, so no second one starts.
    if (draining_) return;
    draining_ = true;
  }
  // Holding a shared_ptr keeps the queue alive while the drainer runs; the queue must be owned by
  // a shared_ptr.
  auto drainer = [self = shared_from_this()] { self->drain(); };
  const bool started = pool_ == Pool::Blocking ? runtime.spawn_blocking(drainer) : runtime.spawn(drainer);
  if (!started) refuse_all();
}

void SerialQueue::drain() {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      // Clearing draining_ under the same lock as the emptiness check means a concurrent post
      // either is seen here or starts a new drainer.
      if (jobs_.empty()) {
        draining_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Run outside the lock so posts never wait on a job.
    run_job(job);
  }
}

void SerialQueue::refuse_all() {
  std::deque<Job> refused;
  {
    std::lock_guard lock(mutex_);
    refused.swap(jobs_);
    draining_ = false;
  }
  for (Job& job : refused) job.responder->reject("kova is shutting down.");
}

}  // namespace kova
