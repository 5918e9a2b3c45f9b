// A program that dies as a crashing program does: it says something on stderr, then a thread of its own
// (not the main one) calls abort(). The harness's tests read why it ended.
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

[[gnu::noinline]] void give_up_in_the_worker(const char* why) {
  std::fprintf(stderr, "aborting_program: %s\n", why);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

int main() {
  std::fprintf(stderr, "aborting_program: started\n");
  std::thread worker([] { give_up_in_the_worker("the worker gives up now"); });
  worker.join();
  return 0;
}
