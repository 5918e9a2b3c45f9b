#pragma once
// The storage commands of the portal page: storage_list (what the storage folder holds) and
// storage_open (the folder in the desktop's file browser, made first when it is missing).
namespace kova {

class Dispatcher;

void wire_storage_commands(Dispatcher& dispatcher);

}  // namespace kova
