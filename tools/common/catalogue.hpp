// SPDX-License-Identifier: MIT
// The catalogue, finding a profile by display name, id or directory, and a
// profile's stored options, through the public interface only.
#pragma once

#include "isoprofile.h"

#include <string>

namespace frontend {

// The catalogue as a list owned by this object.
class Catalogue {
  public:
    Catalogue() { count_ = LIB_Scan_Iso_Image_Profile_List(&items_); }
    ~Catalogue() { LIB_Free_IsoImgInfo(&items_, &count_); }
    Catalogue(const Catalogue &) = delete;
    Catalogue &operator=(const Catalogue &) = delete;
    int count() const { return count_; }
    const IsoImgInfo &operator[](int i) const { return *items_[i]; }
    IsoImgInfo ***items() { return &items_; }
    int *count_ptr() { return &count_; }
    // Index of the profile named by its display name, id or directory; throws Failure
    // (kNoSuchProfile, or kAmbiguous listing the candidates).
    int find(const std::string &ref) const;

  private:
    IsoImgInfo **items_ = nullptr;
    int count_ = 0;
};

// A copy of the profile named by ref (see Catalogue::find); throws Failure.
IsoImgInfo find_profile(const std::string &ref);

// How a command names the profile: its id, or its directory where the id names
// more than one (profiles of one second on two volumes).
std::string profile_ref(const IsoImgInfo &info);

// The profile's stored options; destination empty when it has none.
struct Options {
    bool ok = false;
    IsoImgConf conf{};
    std::string destination;
};
Options read_options(const IsoImgInfo &info);

} // namespace frontend
