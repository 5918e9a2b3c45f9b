#pragma once
// The storage commands of the portal page: storage_list (what the storage folder holds),
// storage_open (the folder in the desktop's file browser, made first when it is missing) and
// storage_fetch (a copy of one of the portal's files, through the calling web view's downloads);
// and the three hooks through which the downloads hand a fetch's download over.
namespace fw {
class App;
}

namespace kova {

class Dispatcher;
struct Hooks;

void wire_storage_commands(Dispatcher& dispatcher);

// Fills start_storage_download, storage_download_path and end_storage_download.
void fill_storage_hooks(fw::App& app, Hooks& hooks);

}  // namespace kova
