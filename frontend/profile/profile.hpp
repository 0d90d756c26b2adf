// SPDX-License-Identifier: MIT
// A profile as one command works on it: its record, its file names and its
// configuration, read once when the command finds it and passed to every
// operation, so that no operation works them out or reads them again.
#pragma once

#include "catalogue.hpp"
#include "isoprofile.h"
#include "options.hpp"
#include "profile_files.hpp"

#include <string>

namespace frontend {

class Profile {
  public:
    // Reads the profile's configuration.
    explicit Profile(const IsoImgInfo &info);
    // With its configuration already read (as the catalogue found it).
    Profile(const IsoImgInfo &info, Config config);

    const IsoImgInfo &info() const { return info_; }
    const isoprofile::files::ProfileFiles &files() const { return files_; }
    const Config &config() const { return config_; }
    // The display name, as messages name the profile.
    std::string name() const { return info_.displayName; }
    const std::string &destination() const { return config_.destination; }
    SizeClass size_class() const { return size_class_of(config_.conf.lmtSize); }
    // After the configuration changed (settings stored, a build launched).
    void reread();

  private:
    IsoImgInfo info_;
    isoprofile::files::ProfileFiles files_;
    Config config_;
};

// The profile named by ref (Catalogue::find's names), read once; throws Failure.
Profile open_profile(const std::string &ref);

} // namespace frontend
