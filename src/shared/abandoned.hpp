// SPDX-License-Identifier: MIT
// The refresh's rule, shared by the library (which applies it) and the front
// ends (which say it): a profile is an abandoned creation, and is discarded, when
// it was never launched (creation status 0), holds no saved selection, and has not
// changed for the grace period. A profile that was ever built, copied (a copy is
// saved at once) or saved stays until the user deletes it.
#pragma once

#include "profile_files.hpp"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <string>

namespace isoprofile {

// An abandoned creation changed this recently may still be being assembled by
// another management process: the refresh leaves it alone.
inline constexpr time_t kAbandonedGraceSeconds = 600;
inline constexpr char kAbandonedGraceWords[] = "10 minutes";

enum class SavedSelection { Some, None, Unknown };

// Whether a profile directory holds a saved selection: a name the shell's "*.tar"
// would match (not hidden, ending in ".tar", of any kind), or the profile's own
// archive, hidden when its image's name is. A directory that cannot be read says
// nothing, so that a profile is never removed for want of a look.
inline SavedSelection saved_selection_in(const files::ProfileFiles &profile) {
    DIR *dir = opendir(profile.dir.c_str());
    if (!dir) return SavedSelection::Unknown;
    const std::string own = profile.archive_name();
    SavedSelection found = SavedSelection::None;
    errno = 0;
    while (struct dirent *e = readdir(dir))
        if ((e->d_name[0] != '.' || own == e->d_name) && files::is_archive_name(e->d_name)) {
            found = SavedSelection::Some;
            break;
        }
    if (found == SavedSelection::None && errno != 0) found = SavedSelection::Unknown;
    closedir(dir);
    return found;
}

} // namespace isoprofile
