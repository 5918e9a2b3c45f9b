#pragma once
// Calls that must run one at a time and in the order they came, off the main thread: each is
// posted (on the main thread, where calls arrive in order) with the responder it answers, and one
// runtime job at a time drains the queue. A CommandError rejects the call with its sentence;
// another exception with the command's failure sentence. When the runtime refuses work (it is
// shutting down), everything queued is rejected with "kova is shutting down.".
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "framework/invoke.hpp"
#include "framework/json.hpp"
#include "framework/runtime.hpp"

namespace kova {

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  struct Job {
    std::shared_ptr<fw::Responder> responder;
    std::function<fw::Json()> work;
  };
  // Which pool drains the queue: the blocking one for calls that may wait without bound (the
  // desktop's unlock prompt), the ordinary one for calls with a bounded wait.
  enum class Pool { Ordinary, Blocking };

  explicit SerialQueue(Pool pool) : pool_(pool) {}

  void post(fw::Runtime& runtime, Job job);

 private:
  void drain();
  void refuse_all();

  const Pool pool_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool draining_ = false;
};

}  // namespace kova
