// Terminal sessions against real shells in real pseudo terminals: output, sizes, start errors
// with nothing left behind, the shell's end, kills that reach background jobs, signal state,
// large input, bytes split between reads, flow control and the end of every session.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/command_error.hpp"
#include "support/eventually.hpp"
#include "support/temp_folder.hpp"
#include "terminal/sessions.hpp"

namespace kova::terminal {
namespace {

using test::eventually;

using namespace std::chrono_literals;

// A page's channel: keeps every byte message; acknowledges at once unless told to hold back.
class RecordingChannel : public fw::Channel {
 public:
  std::uint64_t id() const override { return 7; }
  bool send_bytes(fw::Bytes data) override {
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    messages_.push_back(std::move(data));
    if (hold_) unacked_ += messages_.back().size();
    return true;
  }
  bool send_json(const fw::Json&) override {
    ADD_FAILURE() << "terminal output went as JSON";
    return true;
  }
  std::size_t unacknowledged() const override {
    std::lock_guard lock(mutex_);
    return unacked_;
  }
  bool wait_unacknowledged_below(std::size_t limit, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return unacked_ <= limit; });
  }
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    if (!on) unacked_ = 0;
    changed_.notify_all();
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return std::string(bytes_.begin(), bytes_.end());
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return bytes_.size();
  }
  std::vector<fw::Bytes> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  fw::Bytes bytes_;
  std::vector<fw::Bytes> messages_;
  std::size_t unacked_ = 0;
  bool hold_ = false;
};

// One started shell with its channel and what its exit reported.
struct Shell {
  std::uint64_t id = 0;
  std::shared_ptr<RecordingChannel> output = std::make_shared<RecordingChannel>();
  SessionIdCell cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> exited = std::make_shared<std::atomic<std::int64_t>>(-1);

  bool has(const std::string& text) const { return output->text().find(text) != std::string::npos; }
  bool ended() const { return exited->load() >= 0; }
};

Shell start(const std::string& line, std::uint16_t cols = 80, std::uint16_t rows = 24,
            std::optional<std::string> directory = std::nullopt) {
  Shell shell;
  StartRequest request;
  request.command_line = line;
  request.directory = std::move(directory);
  request.cols = cols;
  request.rows = rows;
  request.output = shell.output;
  request.id_cell = shell.cell;
  request.on_exit = [exited = shell.exited](std::uint64_t v) { exited->store(static_cast<std::int64_t>(v)); };
  shell.id = start_terminal(std::move(request));
  shell.cell->store(shell.id);
  return shell;
}

// Gone, or a zombie nobody reaps (the sandbox's first process reaps no orphans).
bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::set<std::string> open_descriptors() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out.insert(entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), ec).string());
  }
  return out;
}

// No child of this process has ended without being reaped.
bool no_unreaped_child() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == 0;
}

std::string start_error(const std::string& line) {
  try {
    start("" + line);
  } catch (const CommandError& e) {
    return e.what();
  }
  return "(started)";
}

// What follows the marker up to the end of its line. Commands typed into a shell spell their
// markers apart ("J""OB:") so that the shell's echo of the command never holds them.
std::optional<std::string> marked_line(const Shell& shell, const std::string& marker) {
  const std::string text = shell.output->text();
  const auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto end = text.find_first_of("\r\n", at);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(at + marker.size(), end - at - marker.size());
}

// Asks the shell for its size, marked.
std::string size_query(int n) { return "echo S" + std::to_string(n) + "\"\":$(stty size)\n"; }

class SessionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // What a shell must not inherit: an ignored SIGPIPE (as the web engine leaves it) and a blocked
    // signal in the thread that first starts a child (the spawner thread takes its mask).
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
};

TEST_F(SessionsTest, StartErrorsLeaveNothingBehindAndUseNoId) {
  // Warm the spawner up so that its thread is not counted as left behind.
  Shell warm = start("/bin/sh -c true");
  ASSERT_TRUE(eventually([&] { return warm.ended() && terminal_count() == 0; }));
  ASSERT_TRUE(eventually([] { return live_terminal_threads() == 0; }));

  test::TempFolder folder("kova-start");
  const std::string plain = (folder.path() / "plain").string();
  const std::string garbage = (folder.path() / "garbage").string();
  std::ofstream(plain) << "not a program";
  std::ofstream(garbage) << "\x01\x02 not a program either";
  std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);

  const std::set<std::string> fds_before = open_descriptors();
  const std::uint64_t next = peek_next_session_id();
  struct Case {
    std::string line;
    std::string sentence;
  };
  const Case cases[] = {
      {"no-such-program-kova --flag",
       "Couldn't start no-such-program-kova --flag: No such file or directory (os error 2)"},
      {"/no/such/dir/prog", "Couldn't start /no/such/dir/prog: No such file or directory (os error 2)"},
      {plain + " arg", "Couldn't start " + plain + " arg: Permission denied (os error 13)"},
      {garbage, "Couldn't start " + garbage + ": Exec format error (os error 8)"},
      {"sh -c 'unclosed", "Couldn't start sh -c 'unclosed: Invalid argument (os error 22)"},
      {"sh -c \"unclosed", "Couldn't start sh -c \"unclosed: Invalid argument (os error 22)"},
      {"sh trailing\\", "Couldn't start sh trailing\\: Invalid argument (os error 22)"},
      {"   ", "Couldn't start    : Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(start_error(c.line), c.sentence);
  }
  EXPECT_EQ(peek_next_session_id(), next);
  EXPECT_EQ(terminal_count(), 0u);
  EXPECT_EQ(live_terminal_threads(), 0u);
  EXPECT_EQ(open_descriptors(), fds_before);
  EXPECT_TRUE(no_unreaped_child());

  // The next start takes the id that the failures left.
  Shell next_shell = start("/bin/sh -c true");
  EXPECT_EQ(next_shell.id, next);
}

TEST_F(SessionsTest, TheTableOfShells) {
  test::TempFolder folder("kova-sessions");
  struct Case {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"output arrives as bytes, and the end of the shell is reported with its id",
       [] {
         Shell s = start("/bin/sh -c 'echo hello from kova'");
         ASSERT_TRUE(eventually([&] { return s.has("hello from kova") && s.ended(); })) << s.output->text();
         EXPECT_EQ(s.exited->load(), static_cast<std::int64_t>(s.id));
         EXPECT_TRUE(eventually([&] { return !terminal_pid(s.id); }));
       }},
      {"sizes are kept within 2..1000, at the start and on every resize",
       [] {
         Shell s = start("/bin/sh", 0, 1);
         write_terminal_input(s.id, size_query(0));
         ASSERT_TRUE(eventually([&] { return marked_line(s, "S0:").has_value(); })) << s.output->text();
         EXPECT_EQ(*marked_line(s, "S0:"), "2 2");
         const std::pair<std::uint16_t, std::string> sizes[] = {
             {0, "2 2"}, {1, "2 2"}, {2, "2 2"}, {1000, "1000 1000"}, {1001, "1000 1000"}, {65535, "1000 1000"}};
         int n = 1;
         for (const auto& [value, expected] : sizes) {
           const std::string marker = "S" + std::to_string(n++) + ":";
           resize_terminal(s.id, value, value);
           write_terminal_input(s.id, size_query(n - 1));
           ASSERT_TRUE(eventually([&] { return marked_line(s, marker).has_value(); })) << s.output->text();
           EXPECT_EQ(*marked_line(s, marker), expected) << value;
         }
         resize_terminal(s.id, 120, 40);
         write_terminal_input(s.id, size_query(9));
         ASSERT_TRUE(eventually([&] { return marked_line(s, "S9:").has_value(); }));
         EXPECT_EQ(*marked_line(s, "S9:"), "40 120");
         write_terminal_input(s.id, "exit\n");
         EXPECT_TRUE(eventually([&] { return s.ended(); }));
       }},
      {"exit typed in the shell ends the session and reports it",
       [] {
         Shell s = start("/bin/sh");
         write_terminal_input(s.id, "exit\n");
         ASSERT_TRUE(eventually([&] { return s.ended(); }));
         EXPECT_EQ(s.exited->load(), static_cast<std::int64_t>(s.id));
         EXPECT_TRUE(eventually([&] { return !terminal_pid(s.id); }));
         // The id is gone: writing, resizing and killing it change nothing.
         write_terminal_input(s.id, "echo again\n");
         resize_terminal(s.id, 10, 10);
         kill_terminal(s.id);
         EXPECT_FALSE(terminal_pid(s.id));
       }},
      {"a kill ends the shell and its background job",
       [] {
         Shell s = start("/bin/sh");
         write_terminal_input(s.id, "sleep 1000 & echo J\"\"OB:$!\n");
         ASSERT_TRUE(eventually([&] { return marked_line(s, "JOB:").has_value(); })) << s.output->text();
         const pid_t job = std::stoi(*marked_line(s, "JOB:"));
         const pid_t shell = *terminal_pid(s.id);
         EXPECT_FALSE(process_ended(job));
         kill_terminal(s.id);
         EXPECT_TRUE(eventually([&] { return s.ended(); }));
         EXPECT_TRUE(process_ended(shell));
         EXPECT_TRUE(process_ended(job));
       }},
      {"a shell that ends by itself takes what it left running with it",
       [] {
         Shell s = start("/bin/sh -c 'sleep 1000 & echo JOB:$!'");
         ASSERT_TRUE(eventually([&] { return s.ended(); })) << s.output->text();
         const pid_t job = std::stoi(*marked_line(s, "JOB:"));
         EXPECT_TRUE(eventually([&] { return process_ended(job); }));
       }},
      {"the shell starts with no signal ignored or blocked",
       [] {
         Shell s = start("grep -E 'SigIgn|SigBlk' /proc/self/status");
         ASSERT_TRUE(eventually([&] { return s.ended(); }));
         const std::string text = s.output->text();
         EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
         EXPECT_NE(text.find("SigIgn:\t0000000000000000"), std::string::npos) << text;
       }},
      {"the terminal's name and colours are in the environment",
       [] {
         Shell s = start("/bin/sh -c 'echo \"T:$TERM:$COLORTERM\"'");
         ASSERT_TRUE(eventually([&] { return s.ended(); }));
         EXPECT_EQ(marked_line(s, "T:"), "xterm-256color:truecolor");
       }},
      {"a missing starting folder, or a file, starts in kova's own folder",
       [&folder] {
         std::ofstream(folder.path() / "file") << "x";
         const std::string here = std::filesystem::current_path().string();
         for (const std::string& dir : {(folder.path() / "missing").string(), (folder.path() / "file").string()}) {
           Shell s = start("/bin/sh -c 'echo \"D:$(pwd)\"'", 80, 24, dir);
           ASSERT_TRUE(eventually([&] { return s.ended(); }));
           EXPECT_EQ(marked_line(s, "D:"), here) << dir;
         }
         Shell s = start("/bin/sh -c 'echo \"D:$(pwd)\"'", 80, 24, folder.path().string());
         ASSERT_TRUE(eventually([&] { return s.ended(); }));
         EXPECT_EQ(marked_line(s, "D:"), folder.path().string());
       }},
      {"a 1 MiB paste arrives whole",
       [&folder] {
         const auto out = folder.path() / "paste";
         // The paste goes in once the terminal is raw: a terminal still in line mode keeps only
         // the first 4 KiB of a line.
         Shell s =
             start("/bin/sh -c 'stty raw -echo && echo RAW && head -c 1048576 > " + out.string() + " && echo DONE'");
         ASSERT_TRUE(eventually([&] { return s.has("RAW"); })) << s.output->text();
         std::string paste(1024 * 1024, 'a');
         std::mt19937 random(13);
         for (char& c : paste) c = static_cast<char>('a' + random() % 26);
         write_terminal_input(s.id, paste);
         ASSERT_TRUE(eventually([&] { return s.ended(); }, 30s)) << s.output->text();
         std::ifstream in(out, std::ios::binary);
         const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         EXPECT_EQ(got.size(), paste.size());
         EXPECT_TRUE(got == paste);
       }},
      {"a character split between two reads comes out whole",
       [] {
         Shell s = start("/bin/sh -c \"printf 'A\\342\\202'; sleep 0.3; printf '\\254B'\"");
         // The shell's end may be reported before the reader has passed its last output on.
         const std::string whole = "A\xe2\x82\xac" + std::string("B");
         EXPECT_TRUE(eventually([&] { return s.ended() && s.has(whole); })) << s.output->text();
         const auto messages = s.output->messages();
         ASSERT_GE(messages.size(), 2u);
         EXPECT_EQ(messages.front().back(), 0x82);
         for (const auto& m : messages) EXPECT_LE(m.size(), kReadChunk);
       }},
      {"the reader holds back while the page has a window of output to take, and loses nothing",
       [] {
         Shell s;
         s.output->hold(true);
         StartRequest request;
         request.command_line = "head -c 6000000 /dev/zero";
         request.output = s.output;
         request.id_cell = s.cell;
         request.on_exit = [exited = s.exited](std::uint64_t v) { exited->store(static_cast<std::int64_t>(v)); };
         s.id = start_terminal(std::move(request));
         ASSERT_TRUE(eventually([&] { return s.output->size() >= kOutputWindow; }));
         std::this_thread::sleep_for(300ms);
         EXPECT_LE(s.output->size(), kOutputWindow + kReadChunk);
         EXPECT_FALSE(s.ended());
         s.output->hold(false);
         ASSERT_TRUE(eventually([&] { return s.ended() && s.output->size() == 6000000u; })) << s.output->size();
         // The reader fills a message from several reads of the terminal, never past one chunk.
         for (const fw::Bytes& m : s.output->messages()) EXPECT_LE(m.size(), kReadChunk);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
  EXPECT_TRUE(eventually([] { return terminal_count() == 0; }));
}

// A process outside the shell's session holds the terminal open and nobody reads its input: the
// writer waits for the terminal to take more. Once the shell has ended and been reaped, its
// threads end and the master side is closed all the same.
TEST_F(SessionsTest, AShellsEndReleasesItsSessionWhileItsWriterWaits) {
  ASSERT_TRUE(eventually([] { return terminal_count() == 0 && live_terminal_threads() == 0; }));
  const std::set<std::string> fds_before = open_descriptors();
  Shell s = start("/bin/sh -c 'stty -icanon -echo; setsid sleep 600 & echo O\"\"UT:$!; exec sleep 1000'");
  ASSERT_TRUE(eventually([&] { return marked_line(s, "OUT:").has_value(); })) << s.output->text();
  const pid_t outside = std::stoi(*marked_line(s, "OUT:"));
  // It has left the shell's session (setsid runs after the shell has named it).
  ASSERT_TRUE(eventually([&] { return ::getsid(outside) == outside; }));
  // Far more than the terminal buffers without a reader.
  write_terminal_input(s.id, std::string(200 * 1024, 'x'));
  kill_terminal(s.id);
  ASSERT_TRUE(eventually([&] { return s.ended(); }));
  EXPECT_FALSE(process_ended(outside));
  EXPECT_TRUE(eventually([] { return live_terminal_threads() == 0; }))
      << live_terminal_threads() << " session threads live on";
  EXPECT_TRUE(eventually([&] { return open_descriptors() == fds_before; }));
  ::kill(outside, SIGKILL);
}

TEST_F(SessionsTest, KillAllEndsEverySessionAndWaitsForItsThreads) {
  Shell a = start("/bin/sh");
  Shell b = start("/bin/sh");
  write_terminal_input(a.id, "sleep 1000 & echo J\"\"OB:$!\n");
  // A job that ignores the hang-up is killed after the grace.
  write_terminal_input(b.id, "trap '' HUP; sleep 1000 & echo J\"\"OB:$!\n");
  ASSERT_TRUE(eventually([&] { return marked_line(a, "JOB:") && marked_line(b, "JOB:"); }));
  const pid_t jobs[] = {std::stoi(*marked_line(a, "JOB:")), std::stoi(*marked_line(b, "JOB:"))};
  const pid_t shells[] = {*terminal_pid(a.id), *terminal_pid(b.id)};
  write_terminal_input(a.id, "echo busy\n");  // a writer thread of a's own

  kill_all_terminals();

  EXPECT_EQ(live_terminal_threads(), 0u);
  EXPECT_EQ(terminal_count(), 0u);
  for (pid_t pid : jobs) EXPECT_TRUE(process_ended(pid)) << pid;
  for (pid_t pid : shells) EXPECT_TRUE(process_ended(pid)) << pid;
  EXPECT_TRUE(a.ended());
  EXPECT_TRUE(b.ended());
}

}  // namespace
}  // namespace kova::terminal
