#pragma once
// A kova command run from a page of the benchmark's kova, as the page itself would call it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/cdp.hpp"

namespace kova::test {

// Runs `command` from the page and waits for its answer; an error ends the benchmark.
inline void run_page_command(CdpClient& page, const std::string& command) {
  using namespace std::chrono_literals;
  const nlohmann::json answer =
      page.evaluate("__FW__.core.invoke(" + nlohmann::json(command).dump() + ").then(() => true)", true, 60s);
  if (answer != nlohmann::json(true)) {
    std::fprintf(stderr, "%s failed: %s\n", command.c_str(), answer.dump().c_str());
    std::exit(1);
  }
}

}  // namespace kova::test
