// The memory of kova's process tree: /proc's texts, the walk, and real children that dirty a
// known amount of memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "platform/process_table.hpp"
#include "tools/app_memory.hpp"

// Passed to posix_spawn so the hogs get this process's environment.
extern char** environ;

namespace kova::tools {
namespace {

using namespace std::string_literals;
using platform::parse_process_stat;
using platform::ProcessEntry;

// The fields after the name, as the kernel writes them: state S, ppid 4242, process group 8843,
// session 19852, starttime 1167986.
const std::string kFields =
    " S 4242 8843 19852 0 -1 4194304 100 0 0 0 0 0 0 0 20 0 1 0 1167986 3133440 366 18446744073709551615 0 0\n";

// The name is everything up to the last ')', so parentheses, spaces, fake fields, a newline or an
// empty name in it do not shift the fields. Starttime is the 22nd field of the line, 1167986 here.
TEST(ProcessStat, FieldsAreReadAfterTheLastParenthesis) {
  struct Case {
    std::string name;
  } cases[] = {
      {"cat"}, {"Web Content"}, {"a) S 1 2 3"},  // a name that looks like fields
      {"))"},  {"(x)"},         {"line\nbreak"}, {""},
  };
  for (const Case& c : cases) {
    // Builds "pid (name)" followed by the fields, as in /proc/<pid>/stat.
    const auto stat = parse_process_stat("8854 (" + c.name + ")" + kFields);
    ASSERT_TRUE(stat) << c.name;
    EXPECT_EQ(stat->ppid, 4242) << c.name;
    EXPECT_EQ(stat->start_ticks, 1167986u) << c.name;
    EXPECT_EQ(stat->state, 'S') << c.name;
    EXPECT_EQ(stat->group, 8843) << c.name;
    EXPECT_EQ(stat->session, 19852) << c.name;
  }
}

// A text is refused when it has no parenthesis, is cut before starttime, has a non-numeric ppid or
// has a negative start.
TEST(ProcessStat, TextsWithoutTheFieldsAreRefused) {
  const std::string cases[] = {
      "",
      "8854 cat S 4242 8843 19852 0 -1 4194304 100 0 0 0 0 0 0 0 20 0 1 0 1167986",  // no parenthesis
      "8854 (cat) S 4242 8843",                                                      // cut short
      "8854 (cat) S x 8843 19852 0 -1 4194304 100 0 0 0 0 0 0 0 20 0 1 0 1167986",   // ppid not a number
      "8854 (cat) S 4242 8843 19852 0 -1 4194304 100 0 0 0 0 0 0 0 20 0 1 0 -5",     // negative start
  };
  for (const std::string& text : cases) EXPECT_FALSE(parse_process_stat(text)) << text;
}

TEST(PrivateBytes, SumsThePrivateLinesOfSmaps) {
  const std::string rollup =
      "55fc03189000-7ffe9b6a9000 ---p 00000000 00:00 0                          [rollup]\n"
      "Rss:                1728 kB\nPss:                 174 kB\nShared_Clean:       1576 kB\n"
      "Shared_Dirty:          0 kB\nPrivate_Clean:        40 kB\nPrivate_Dirty:       112 kB\n"
      "Anonymous:           112 kB\nShared_Hugetlb:        0 kB\nPrivate_Hugetlb:    2048 kB\nSwap:   9 kB\n";
  // Only the Private_Clean, Private_Dirty and Private_Hugetlb lines count, in kB times 1024: (40 +
  // 112 + 2048) × 1024 = 2252800 bytes. Rss, Pss, Shared and Swap lines are ignored.
  EXPECT_EQ(platform::parse_private_bytes(rollup), (40u + 112u + 2048u) * 1024u);
  // A full smaps: the lines of every mapping add up.
  EXPECT_EQ(platform::parse_private_bytes("Private_Clean: 4 kB\nPrivate_Dirty: 8 kB\nPrivate_Dirty: 12 kB\n"),
            24u * 1024u);
  // A process without memory (a zombie) has an empty rollup.
  EXPECT_FALSE(platform::parse_private_bytes(""));
  // No Private line at all gives no value rather than zero.
  EXPECT_FALSE(platform::parse_private_bytes("Rss: 12 kB\n"));
}

// The walk over a made-up process table: starts and memory by pid (absent: can't be read).
TEST(MeasureTree, CountsTrueDescendantsOnce) {
  // Each snapshot entry is a pid and its parent. In "children and a grandchild", 11 and 12 are
  // under 10, 13 is under 11, and 20 is outside the tree. That gives 1 + 10 + 100 + 1000 = 1111
  // bytes over 4 processes. A child that started before its parent (11 at 99 against 10 at 100) is
  // dropped with its subtree, leaving 1 byte and 1 process.
  struct Case {
    const char* what;
    std::vector<ProcessEntry> snapshot;
    std::map<pid_t, std::uint64_t> starts, memory;
    std::uint64_t bytes;
    std::uint32_t processes;
  } cases[] = {
      {"alone", {{10, 1}}, {{10, 100}}, {{10, 5}}, 5, 1},
      {"children and a grandchild",
       {{10, 1}, {11, 10}, {12, 10}, {13, 11}, {20, 1}},
       {{10, 100}, {11, 101}, {12, 102}, {13, 103}, {20, 50}},
       {{10, 1}, {11, 10}, {12, 100}, {13, 1000}, {20, 9999}},
       1111,
       4},
      {"a child older than its parent (its parent's id was reused) and everything under it",
       {{10, 1}, {11, 10}, {12, 11}},
       {{10, 100}, {11, 99}, {12, 200}},
       {{10, 1}, {11, 10}, {12, 100}},
       1,
       1},
      {"memory that can't be read: not counted, its children still are",
       {{10, 1}, {11, 10}, {12, 11}},
       {{10, 100}, {11, 101}, {12, 102}},
       {{10, 1}, {12, 100}},
       101,
       2},
      {"an id listed twice is looked at once",
       {{10, 1}, {11, 10}, {11, 10}, {12, 11}, {11, 12}},
       {{10, 100}, {11, 101}, {12, 102}},
       {{10, 1}, {11, 10}, {12, 100}},
       111,
       3},
      {"a start that can't be read counts as last: only children unreadable too are kept",
       {{10, 1}, {11, 10}, {12, 11}, {13, 11}},
       {{10, 100}, {12, 102}},
       {{10, 1}, {11, 10}, {12, 100}, {13, 1000}},
       1011,
       3},
      {"a process listed as its own parent is no one's child",
       {{10, 1}, {11, 11}},
       {{10, 100}, {11, 101}},
       {{10, 1}, {11, 10}},
       1,
       1},
  };
  for (const Case& c : cases) {
    // Turns a map into a lookup where a pid missing from the map reads as unreadable. The table is
    // captured by reference; c outlives each measure_tree call.
    const auto lookup = [](const std::map<pid_t, std::uint64_t>& table) {
      return [&table](pid_t pid) -> std::optional<std::uint64_t> {
        const auto found = table.find(pid);
        if (found == table.end()) return std::nullopt;
        return found->second;
      };
    };
    // The walk starts from pid 10, the root in every case.
    const TreeMemory memory = measure_tree(10, c.snapshot, {lookup(c.starts), lookup(c.memory)});
    EXPECT_EQ(memory.bytes, c.bytes) << c.what;
    EXPECT_EQ(memory.processes, c.processes) << c.what;
  }
}

// memory_hog MIB DEPTH under this process, sharing two pipes: it and the hogs it starts each
// dirty MIB and say "ready"; they end when their standard input closes.
class MemoryHogs {
 public:
  // The pipes are close-on-exec, so the child gets only the dup2'd ends as stdin and stdout. The
  // constructor waits for depth lines ("ready" from each hog) before returning, so memory is
  // measured only once all of it is dirtied.
  MemoryHogs(int mib, int depth) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string mib_text = std::to_string(mib), depth_text = std::to_string(depth);
    std::string program = KOVA_MEMORY_HOG;
    char* argv[] = {program.data(), mib_text.data(), depth_text.data(), nullptr};
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The write end is kept open; closing it in the destructor lets the hogs end.
    stdin_ = in[1];
    if (spawned != 0) throw std::runtime_error("couldn't start memory_hog");
    int ready = 0;
    std::string said;
    char c;
    // Reads one byte at a time and counts newlines. End of file stops the loop early and leads to
    // the throw below with what was said.
    while (ready < depth && ::read(out[0], &c, 1) == 1) {
      said += c;
      if (c == '\n') ++ready;
    }
    ::close(out[0]);
    if (ready < depth) throw std::runtime_error("memory_hog said only: " + said);
  }
  // Closes stdin so the hogs exit, then reaps the direct child.
  ~MemoryHogs() {
    ::close(stdin_);
    ::waitpid(pid_, nullptr, 0);
  }
  MemoryHogs(const MemoryHogs&) = delete;
  MemoryHogs& operator=(const MemoryHogs&) = delete;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// With depth 2 the tree grows by exactly two processes and by at least 2 × 64 MiB. Once the hogs
// are reaped, the count returns to before and the bytes stay under before plus 64 MiB.
TEST(AppMemory, ChildrenAndGrandchildrenAreCountedWithTheirMemory) {
  // 1 << 20 = 1048576 bytes.
  constexpr std::uint64_t kMiB = 1 << 20;
  const TreeMemory before = app_memory();
  EXPECT_GE(before.processes, 1u);
  EXPECT_GT(before.bytes, 0u);
  {
    MemoryHogs hogs(64, 2);  // a child and a grandchild, 64 MiB each
    const TreeMemory during = app_memory();
    EXPECT_EQ(during.processes, before.processes + 2);
    EXPECT_GE(during.bytes, before.bytes + 2 * 64 * kMiB);
  }
  const TreeMemory after = app_memory();
  EXPECT_EQ(after.processes, before.processes);
  EXPECT_LT(after.bytes, before.bytes + 64 * kMiB);
}

}  // namespace
}  // namespace kova::tools
