#pragma once
// The file-manager commands of the portal page: fm_list, fm_walk, fm_size, fm_disks, fm_usage,
// fm_mkdir, fm_copy, fm_move, fm_remove, fm_rename, fm_pack, fm_unpack, fm_read, fm_write,
// fm_open and fm_runas.
#include <string>

namespace kova {

class Dispatcher;

// runas_helper: the absolute path of the kova-runas helper program.
void wire_fm_commands(Dispatcher& dispatcher, std::string runas_helper);

}  // namespace kova
