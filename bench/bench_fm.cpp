// File-manager benchmark: each operation of the file manager against the tool a user would run
// for it, measured in the same run on the same disk, with the page cache warm for both.
//
//   copy, move across disks, remove   1 GiB in 20,000 files    cp -a, mv, rm -rf
//   walk, size                        100,000 entries          find (and find -printf of type and
//                                                              size, the facts a walk gives), du -sb
//   pack, unpack                      1 GiB in 20,000 files    bsdtar run directly
//   write, read (fm_write / fm_read   1 GiB in 8 MiB pieces    dd with 8 MiB blocks
//     bodies, without a page; bench_fm_pieces measures them through the page)
//
// Each pair runs three times, alternating which goes first; the best time of each counts.
// Prints one line per operation: both times and the ratio (ours / the tool's). Run as root
// (the move across disks uses a tmpfs in a private mount namespace):
//   build/bench/bench_fm [work folder on the disk to measure, default /var/tmp] [operations...]
// (operations: the first words of the lines to run, "walk" or "copy" for instance; all by default)
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fm/archive.hpp"
#include "fm/content.hpp"
#include "fm/listing.hpp"
#include "fm/transfer.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int run(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void must(int status, const char* what) {
  if (status != 0) {
    std::fprintf(stderr, "%s failed (%d)\n", what, status);
    std::exit(1);
  }
}

// 20,000 files of about 53 KiB (1 GiB) in 200 folders, with content that doesn't compress away.
void make_gib_tree(const fs::path& root) {
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block((1u << 30) / 20000 / 8);
  for (int d = 0; d < 200; ++d) {
    const fs::path dir = root / ("folder-" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      for (auto& w : block) w = random();
      std::ofstream out(dir / ("file-" + std::to_string(f) + ".bin"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
}

void make_wide_tree(const fs::path& root) {
  for (int d = 0; d < 1000; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 99; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << "x";
  }
}

double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of three for each, alternating the order; prepare runs before each timed step, untimed.
// The operations to run: all, or those whose names begin with one of the words after the folder.
std::vector<std::string> g_only;

void compare(const char* name, const std::function<void()>& prepare, const std::function<void()>& ours,
             const std::function<void()>& tool, const char* tool_name) {
  if (!g_only.empty() && std::none_of(g_only.begin(), g_only.end(),
                                      [&](const std::string& w) { return std::string(name).rfind(w, 0) == 0; }))
    return;
  double best_ours = 1e9, best_tool = 1e9;
  for (int round = 0; round < 3; ++round) {
    const bool ours_first = round % 2 == 0;
    for (int i = 0; i < 2; ++i) {
      prepare();
      if ((i == 0) == ours_first) {
        best_ours = std::min(best_ours, seconds(ours));
      } else {
        best_tool = std::min(best_tool, seconds(tool));
      }
    }
  }
  std::printf("%-22s kova %8.3f s   %-10s %8.3f s   ratio %.2fx\n", name, best_ours, tool_name, best_tool,
              best_ours / best_tool);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kova::platform::raise_open_file_limit();
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/var/tmp");
  for (int i = 2; i < argc; ++i) g_only.push_back(argv[i]);
  const fs::path work = base / ("kova-bench-fm-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path gib = work / "gib";
  const fs::path wide = work / "wide";
  const fs::path out = work / "out";
  std::printf("making the trees in %s ...\n", work.c_str());
  std::fflush(stdout);
  make_gib_tree(gib);
  make_wide_tree(wide);
  fs::create_directories(out);
  const auto clear_out = [&] {
    kova::fm::remove_tree(out.string());
    fs::create_directories(out);
  };

  compare(
      "copy 1 GiB/20k files", clear_out, [&] { kova::fm::copy_selection({gib.string()}, out.string(), false); },
      [&] {
        must(run({"cp", "-a", gib.string(), out.string()}), "cp");
      },
      "cp -a");

  const fs::path victim = work / "victim";
  const auto make_victim = [&] {
    kova::fm::remove_tree(victim.string());
    must(run({"cp", "-a", gib.string(), victim.string()}), "cp");
  };
  compare(
      "remove 1 GiB/20k files", make_victim, [&] { kova::fm::remove_selection({victim.string()}); },
      [&] {
        must(run({"rm", "-rf", victim.string()}), "rm");
      },
      "rm -rf");

  compare(
      "walk 100k entries", [] {}, [&] { kova::fm::walk_folder(wide.string()); },
      [&] {
        must(run({"find", wide.string()}), "find");
      },
      "find");
  compare(
      "walk 100k, same facts", [] {}, [&] { kova::fm::walk_folder(wide.string()); },
      [&] {
        must(run({"find", wide.string(), "-printf", "%y %s %P\n"}), "find");
      },
      "find -printf");
  compare(
      "size 100k entries", [] {}, [&] { kova::fm::path_size(wide.string()); },
      [&] {
        must(run({"du", "-sb", wide.string()}), "du");
      },
      "du -sb");

  const fs::path archive = work / "a.zip";
  const auto clear_archive = [&] { fs::remove(archive); };
  compare(
      "pack 1 GiB/20k files", clear_archive, [&] { kova::fm::pack({gib.string()}, archive.string()); },
      [&] {
        must(run({"bsdtar", "-a", "-c", "-f", archive.string(), "-C", work.string(), "gib"}), "bsdtar");
      },
      "bsdtar");
  if (!fs::exists(archive)) kova::fm::pack({gib.string()}, archive.string());
  compare(
      "unpack 1 GiB/20k files", clear_out, [&] { kova::fm::unpack(archive.string(), out.string()); },
      [&] {
        must(run({"bsdtar", "-x", "-f", archive.string(), "-C", out.string()}), "bsdtar");
      },
      "bsdtar");
  compare(
      "unpack, same options", clear_out, [&] { kova::fm::unpack(archive.string(), out.string()); },
      [&] {
        must(run({"bsdtar", "-x", "-f", archive.string(), "--no-same-owner", "--no-same-permissions", "--no-xattrs",
                  "--no-acls", "--no-fflags", "-C", out.string()}),
             "bsdtar");
      },
      "bsdtar");

  // The command bodies of fm_write and fm_read alone (no page): 1 GiB in 8 MiB pieces.
  const fs::path piece_file = work / "pieces.bin";
  const fs::path dd_file = work / "dd.bin";
  const fw::Bytes piece(kova::fm::kPieceLimit, 'p');
  compare(
      "write 1 GiB in pieces", [] {},
      [&] {
        for (std::uint64_t i = 0; i < 128; ++i)
          kova::fm::write_piece(&piece, piece_file.string(), std::to_string(i * piece.size()));
      },
      [&] {
        must(run({"dd", "if=/dev/zero", "of=" + dd_file.string(), "bs=8M", "count=128", "status=none"}), "dd");
      },
      "dd");
  compare(
      "read 1 GiB in pieces", [] {},
      [&] {
        for (std::uint64_t i = 0; i < 128; ++i)
          kova::fm::read_piece(piece_file.string(), i * piece.size(), piece.size());
      },
      [&] {
        must(run({"dd", "if=" + dd_file.string(), "of=/dev/null", "bs=8M", "status=none"}), "dd");
      },
      "dd");

  // Across disks: a tmpfs in a mount namespace of our own.
  if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    const fs::path ram = work / "ram";
    fs::create_directories(ram);
    if (mount("tmpfs", ram.c_str(), "tmpfs", 0, "size=2g") == 0) {
      const fs::path moving = work / "moving";
      const auto make_moving = [&] {
        kova::fm::remove_tree((ram / "moving").string());
        kova::fm::remove_tree(moving.string());
        must(run({"cp", "-a", gib.string(), moving.string()}), "cp");
      };
      compare(
          "move 1 GiB across disks", make_moving,
          [&] { kova::fm::move_selection({moving.string()}, ram.string(), false); },
          [&] {
            must(run({"mv", moving.string(), ram.string()}), "mv");
          },
          "mv");
      umount2(ram.c_str(), MNT_DETACH);
    } else {
      std::printf("move across disks: no tmpfs could be mounted (run as root)\n");
    }
  } else {
    std::printf("move across disks: no private mount namespace (run as root)\n");
  }
  kova::fm::remove_tree(work.string());
  return 0;
}
