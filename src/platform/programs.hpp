#pragma once
// Running outside programs by name (found through PATH) with an argument list, never a shell.
#include <optional>
#include <string>
#include <vector>

namespace kova::platform {

struct ProgramRun {
  // Why it couldn't be started: "program not found", or the system's error text. Empty: it ran.
  std::string start_error;
  int exit_code = -1;        // its exit code, or 128 + the signal that ended it
  std::string error_output;  // all it wrote to standard error
};

struct RunOptions {
  // Run without the capability to make device nodes (it matters only when kova runs as root).
  bool without_device_nodes = false;
};

// Starts the program with standard input from the null device, reads both of its outputs to
// their end (standard output is dropped) and waits for it.
ProgramRun run_program(const std::string& name, const std::vector<std::string>& args, RunOptions options = {});

// The executable file PATH gives for a program name (as a shell finds it; a folder of that name is
// passed over), or none. A name with a slash is answered as it is when it names an executable file.
std::optional<std::string> find_program(const std::string& name);

// Starting a program with administrator rights after the system's consent prompt: "pkexec"
// (found through PATH) runs the helper, which goes to the folder, takes the display, writes one
// byte and runs the file. Nothing waits for the started program.
struct ElevatedStart {
  enum class Outcome { Started, Refused, Failed };
  Outcome outcome = Outcome::Failed;
  int code = 0;  // Failed: the error number (or the exit code) that stopped it
};

// file: an absolute path; folder: its working folder; helper: the helper program's absolute path.
// DISPLAY and XAUTHORITY are passed on (pkexec clears the environment).
ElevatedStart start_elevated(const std::string& helper, const std::string& file, const std::string& folder);

}  // namespace kova::platform
