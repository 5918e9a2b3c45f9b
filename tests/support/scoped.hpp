#pragma once
// Small helpers the unit tests share: the sentence a call fails with, and an environment variable
// set for the life of an object.
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

#include "core/command_error.hpp"

namespace kova::test {

// The sentence a CommandError carries, or "" when the call succeeds.
template <class F>
std::string error_of(F&& call) {
  try {
    std::forward<F>(call)();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "";
}

// Sets an environment variable for the life of the object; the old value (or its absence) comes
// back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kova::test
