#include "fm/archive.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/command_error.hpp"
#include "core/text.hpp"
#include "fm/paths.hpp"
#include "fm/transfer.hpp"
#include "platform/files.hpp"
#include "platform/programs.hpp"

namespace kova::fm {

using platform::EntryKind;
using platform::Folder;
using platform::OsError;

namespace {

// tar's standard error without the program's own name before each message ("bsdtar: "), which
// the sentence gives once as "tar: ".
std::string without_program_name(const std::string& text) {
  const std::string prefix = std::string(kTarProgram) + ": ";
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line = std::string_view(text).substr(at, end - at);
    if (line.substr(0, prefix.size()) == prefix) line.remove_prefix(prefix.size());
    out += line;
    at = end;
  }
  return out;
}

}  // namespace

void run_tar(const std::vector<std::string>& args, bool without_device_nodes) {
  const platform::ProgramRun run =
      platform::run_program(kTarProgram, args, {.without_device_nodes = without_device_nodes});
  if (!run.start_error.empty()) throw CommandError("tar: " + run.start_error);
  if (run.exit_code != 0) {
    const std::string text = without_program_name(valid_utf8(run.error_output));
    throw CommandError("tar: " + std::string(text::trim_white_space(text)));
  }
}

namespace {

bool ends_with_zip(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".zip";
}

constexpr std::size_t kBlock = 512;

// The first block of a gzip file, decompressed; nullopt when the file is not gzip or holds less.
std::optional<std::array<unsigned char, kBlock>> first_gzip_block(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throw CommandError(platform::OsError(errno).what());
  std::array<unsigned char, kBlock> block{};
  z_stream z{};
  // 16 + MAX_WBITS: a gzip header and trailer, nothing else.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    ::close(fd);
    throw CommandError("Not enough memory to read the archive.");
  }
  z.next_out = block.data();
  z.avail_out = block.size();
  std::array<unsigned char, 16384> in{};
  bool good = true;
  while (good && z.avail_out > 0) {
    const ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      inflateEnd(&z);
      ::close(fd);
      throw CommandError(platform::OsError(error).what());
    }
    if (n == 0) break;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && z.avail_out > 0) {
      const int result = inflate(&z, Z_NO_FLUSH);
      if (result == Z_STREAM_END || (result != Z_OK && result != Z_BUF_ERROR)) {
        good = result == Z_STREAM_END && z.avail_out == 0;
        break;
      }
      if (result == Z_BUF_ERROR) break;
    }
  }
  const bool whole = good && z.avail_out == 0;
  inflateEnd(&z);
  ::close(fd);
  if (!whole) return std::nullopt;
  return block;
}

// A tar header (POSIX ustar or GNU) with its checksum right, whose name is made of characters
// that begin no compression's or encoding's signature (no space, no '&', no control character)
// and is padded with NULs: tar then reads it before any other of the formats it knows.
bool is_plain_tar_header(const std::array<unsigned char, kBlock>& block) {
  const auto field = [&](std::size_t at, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(block.data()) + at, size);
  };
  if (field(257, 8) != std::string_view("ustar\0"
                                        "00",
                                        8) &&
      field(257, 8) != std::string_view("ustar  \0", 8))
    return false;
  std::size_t name_end = 0;
  while (name_end < 100 && block[name_end] != 0) {
    const unsigned char c = block[name_end];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("._-/@+,=~", c) != nullptr;
    if (!ok) return false;
    ++name_end;
  }
  if (name_end == 0) return false;
  for (std::size_t i = name_end; i < 100; ++i)
    if (block[i] != 0) return false;
  // The checksum: eight octal digits at most, ended by NUL or space; the sum of the header's
  // bytes with its own field counted as spaces.
  unsigned long stored = 0;
  std::size_t i = 148;
  while (i < 156 && block[i] == ' ') ++i;
  const std::size_t digits_from = i;
  while (i < 156 && block[i] >= '0' && block[i] <= '7') stored = stored * 8 + (block[i++] - '0');
  if (i == digits_from || (i < 156 && block[i] != 0 && block[i] != ' ')) return false;
  unsigned long sum = 0;
  for (std::size_t k = 0; k < kBlock; ++k) sum += (k >= 148 && k < 156) ? ' ' : block[k];
  return sum == stored;
}

}  // namespace

void pack(const std::vector<std::string>& paths, const std::string& archive) {
  refuse_nul(paths);
  refuse_nul(archive);
  if (!ends_with_zip(archive)) throw CommandError("The archive's name ends in .zip.");
  if (platform::try_path_record(archive, false)) throw CommandError("Already there: the archive");
  if (paths.empty()) throw CommandError("Nothing chosen.");
  if (!parent_path(paths.front())) throw CommandError("Not a whole disk.");
  // Every name is packed from its own folder: "-C" and the folder, then "./" and the name (so a
  // name starting with "-" or "@" is never read as an option or an archive to add), the "./"
  // taken off again inside the archive.
  std::vector<std::string> names;
  std::vector<std::string> folders;
  try {
    for (const std::string& path : paths) {
      const auto name = final_name(path);
      if (!name) throw CommandError("Not a whole disk.");
      const std::string folder = platform::absolute_path(*parent_path(path));
      const auto record = platform::try_path_record(join(folder, *name), false);
      if (record && record->kind == EntryKind::Folder && record->mount_root) throw CommandError("Not a whole disk.");
      names.push_back(*name);
      folders.push_back(folder);
    }
    const std::string target = platform::absolute_path(archive);
    const std::string target_dir = *parent_path(target);
    const std::string target_name = *final_name(target);
    const Folder dir = Folder::open(target_dir);
    // The temporary name ends in ".zip" too: bsdtar picks the format from the name.
    const std::string temp = temporary_name(".zip");
    platform::close_checked(dir.create_file_exclusive(temp));
    try {
      std::vector<std::string> args = {"-a", "-c", "-f", join(target_dir, temp), "-s", ",^\\./,,S"};
      for (std::size_t i = 0; i < names.size(); ++i) {
        args.insert(args.end(), {"-C", folders[i], "./" + names[i]});
      }
      run_tar(args);
      dir.set_mode(temp, 0666 & ~platform::current_umask());
      try {
        dir.rename(temp, dir, target_name, platform::Replace::Never);
      } catch (const OsError& e) {
        if (e.code() == EEXIST) throw CommandError("Already there: the archive");
        throw;
      }
    } catch (...) {
      try {
        dir.remove_file(temp);
      } catch (const OsError&) {
      }
      throw;
    }
  } catch (const OsError& e) {
    throw CommandError(e.what());
  }
}

void unpack(const std::string& archive, const std::string& dest) {
  refuse_nul(archive);
  refuse_nul(dest);
  try {
    const auto record = platform::path_record(archive, true);
    if (record.kind != EntryKind::File) throw OsError(EINVAL);
    platform::make_folders(dest);
  } catch (const OsError& e) {
    throw CommandError(e.what());
  }
  std::string archive_abs, dest_abs;
  try {
    archive_abs = platform::absolute_path(archive);
    dest_abs = platform::absolute_path(dest);
  } catch (const OsError& e) {
    throw CommandError(e.what());
  }
  // Never -P: bsdtar then refuses "..", absolute names and writing through a link. No owner, no
  // permission bits beyond the umask (so no set-user-ID), no extended attributes (so no file
  // capabilities), and no device nodes.
  run_tar({"-x", "-f", archive_abs, "--no-same-owner", "--no-same-permissions", "--no-xattrs", "--no-acls",
           "--no-fflags", "-C", dest_abs},
          true);
}

void unpack_gzip_tar(const std::string& archive, const std::string& dest) {
  refuse_nul(archive);
  const auto block = first_gzip_block(archive);
  if (!block || !is_plain_tar_header(*block)) throw CommandError(kNotGzipTar);
  unpack(archive, dest);
}

}  // namespace kova::fm
