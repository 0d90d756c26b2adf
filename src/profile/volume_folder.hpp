// SPDX-License-Identifier: MIT
// The library's own use of the volume rule (src/shared/volumes.hpp): opening a
// folder on a volume without following a link on the way.
#pragma once

#include "../shared/volumes.hpp"

#include <string>
#include <sys/types.h>

namespace isoprofile {

// Opens the folder at a canonical path on a mounted volume one component at a
// time, following no link, so that no link swapped in anywhere on the way is
// taken: the descriptor (O_RDONLY | O_DIRECTORY, close-on-exec) of a real folder
// that lies on the volume's own file system, or -1 with errno set (ELOOP or
// ENOTDIR for a link or a file on the way, EXDEV for a path off the volumes, a
// volume not mounted or a folder on another file system). *volume_dev gets the
// volume's device when not null.
int open_volume_folder(const std::string &real_path, dev_t *volume_dev = nullptr);

} // namespace isoprofile
