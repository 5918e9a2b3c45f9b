#include "fm/archive.hpp"

#include <cerrno>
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

}  // namespace kova::fm
