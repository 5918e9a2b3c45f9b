/*
 * Binds each fm_ command name to its fm function: arguments are pulled from the call by name, the
 * function runs, and the responder is resolved with its result, or with null for commands that
 * only act. Nothing here catches, so a missing argument or a CommandError leaves the handler.
 * fm_write alone reads the raw body and headers instead of arguments, and fm_read answers with raw
 * bytes.
 */
#include "fm/fm_commands.hpp"

#include "core/dispatcher.hpp"
#include "fm/archive.hpp"
#include "fm/content.hpp"
#include "fm/listing.hpp"
#include "fm/transfer.hpp"
#include "framework/args.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace kova {

namespace {

using Paths = std::vector<std::string>;

// Most commands name their single path argument "path"; other keys are passed explicitly.
std::string path_arg(const fw::Invoke& call, const char* key = "path") { return fw::arg<std::string>(call, key); }

// Copies the header's value, so an absent header (nullopt) stays distinct from an empty one.
std::optional<std::string> header_value(const fw::Invoke& call, const char* name) {
  if (const std::string* v = call.header(name)) return *v;
  return std::nullopt;
}

}  // namespace

void wire_fm_commands(Dispatcher& d, std::string runas_helper) {
  // Deep trees hold one folder open per level.
  platform::raise_open_file_limit();

  d.wire("fm_list", [](fw::App&, fw::Invoke& c) { c.responder->resolve(fm::list_folder(path_arg(c))); });
  d.wire("fm_walk", [](fw::App&, fw::Invoke& c) { c.responder->resolve(fm::walk_folder(path_arg(c))); });
  d.wire("fm_size", [](fw::App&, fw::Invoke& c) { c.responder->resolve(fm::path_size(path_arg(c))); });
  d.wire("fm_disks", [](fw::App&, fw::Invoke& c) {
    // The places start from the home folder as the platform reports it.
    c.responder->resolve(fm::places_json(fm::list_places(platform::home_folder().string())));
  });
  d.wire("fm_usage", [](fw::App&, fw::Invoke& c) { c.responder->resolve(fm::disk_usage(path_arg(c))); });
  d.wire("fm_mkdir", [](fw::App&, fw::Invoke& c) {
    fm::make_folder(path_arg(c));
    c.responder->resolve(nullptr);
  });
  d.wire("fm_copy", [](fw::App&, fw::Invoke& c) {
    // All arguments are read before the call, so a missing or mistyped one fails before any file
    // is touched.
    const auto paths = fw::arg<Paths>(c, "paths");
    const auto dest = fw::arg<std::string>(c, "dest");
    const auto overwrite = fw::arg<bool>(c, "overwrite");
    fm::copy_selection(paths, dest, overwrite);
    c.responder->resolve(nullptr);
  });
  d.wire("fm_move", [](fw::App&, fw::Invoke& c) {
    const auto paths = fw::arg<Paths>(c, "paths");
    const auto dest = fw::arg<std::string>(c, "dest");
    const auto overwrite = fw::arg<bool>(c, "overwrite");
    fm::move_selection(paths, dest, overwrite);
    c.responder->resolve(nullptr);
  });
  d.wire("fm_remove", [](fw::App&, fw::Invoke& c) {
    fm::remove_selection(fw::arg<Paths>(c, "paths"));
    c.responder->resolve(nullptr);
  });
  d.wire("fm_rename", [](fw::App&, fw::Invoke& c) {
    const auto path = path_arg(c);
    const auto name = fw::arg<std::string>(c, "name");
    fm::rename_entry(path, name);
    c.responder->resolve(nullptr);
  });
  d.wire("fm_pack", [](fw::App&, fw::Invoke& c) {
    const auto paths = fw::arg<Paths>(c, "paths");
    const auto archive = fw::arg<std::string>(c, "archive");
    fm::pack(paths, archive);
    c.responder->resolve(nullptr);
  });
  d.wire("fm_unpack", [](fw::App&, fw::Invoke& c) {
    const auto archive = fw::arg<std::string>(c, "archive");
    const auto dest = fw::arg<std::string>(c, "dest");
    fm::unpack(archive, dest);
    c.responder->resolve(nullptr);
  });
  d.wire("fm_read", [](fw::App&, fw::Invoke& c) {
    const auto path = path_arg(c);
    const auto offset = fw::arg<std::uint64_t>(c, "offset");
    const auto length = fw::arg<std::uint64_t>(c, "length");
    // The piece goes back as raw bytes, not as JSON.
    c.responder->resolve_bytes(fm::read_piece(path, offset, length));
  });
  d.wire("fm_write", [](fw::App&, fw::Invoke& c) {
    // raw_body is null when the call carried JSON; write_piece turns that into "No bytes.".
    fm::write_piece(c.raw_body(), header_value(c, "x-path"), header_value(c, "x-offset"));
    c.responder->resolve(nullptr);
  });
  d.wire("fm_open", [](fw::App&, fw::Invoke& c) {
    fm::open_file(path_arg(c));
    c.responder->resolve(nullptr);
  });
  // The helper path is moved into the handler, which keeps its own copy for every later call.
  d.wire("fm_runas", [helper = std::move(runas_helper)](fw::App&, fw::Invoke& c) {
    fm::run_as_admin(path_arg(c), helper);
    c.responder->resolve(nullptr);
  });
}

}  // namespace kova
