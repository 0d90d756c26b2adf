// SPDX-License-Identifier: MIT
#include "profile.hpp"

namespace frontend {

// Keeps a profile's record, file names and configuration together; open_profile passes on the
// configuration that find_stored returned instead of reading it again.
Profile::Profile(const IsoImgInfo &info)
    : info_(info), files_(isoprofile::files::files_of(info)), config_(read_config(info)) {}

Profile::Profile(const IsoImgInfo &info, Config config)
    : info_(info), files_(isoprofile::files::files_of(info)), config_(std::move(config)) {}

void Profile::reread() {
    // info_ and files_ stay as constructed.
    config_ = read_config(info_);
}

Profile open_profile(const std::string &ref) {
    Found found = find_stored(ref);
    return Profile(found.info, std::move(found.stored));
}

} // namespace frontend
