#pragma once
// What command bodies share: the error sentence a body fails with.
#include <stdexcept>
#include <string>

namespace kova {

// A command's failure: one English sentence, answered to the page as its error.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace kova
