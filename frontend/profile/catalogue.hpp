// SPDX-License-Identifier: MIT
// The catalogue, finding a profile by display name, id or directory, and a
// profile's stored options, through the public interface and the support
// library's XML access (each configuration file is parsed once).
#pragma once

#include "catalogue_rules.hpp"
#include "isoprofile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace frontend {

// One read of a profile's configuration: its option record, destination and
// creation status together (catalogue_rules.hpp), the one form every front-end
// operation takes them in.
using Config = isoprofile::ConfigRead;
Config read_config(const IsoImgInfo &info);

// A profile as the catalogue lists it, kept small: a catalogue of many
// thousand profiles is held whole only in this form.
struct Listed {
    uint64_t id = 0;
    std::string dir, name;
    // Of its configuration only what the list shows: whether it was read, the
    // creation status, the size class and the destination.
    bool readable = false;
    int status = -1;
    int32_t lmt_size = 0;
    std::string destination;
    uint32_t found = 0;          // its place in the order the directories gave it
    std::string display() const; // "<name>(<date>)" as the scan makes it
    IsoImgInfo info() const;
    // Its configuration as far as the list holds it (no options).
    Config config() const;
};

// The catalogue as a list owned by this object.
class Catalogue {
  public:
    Catalogue() { count_ = LIB_Scan_Iso_Image_Profile_List(&items_); }
    // The list the scan would make, from the catalogue already read; throws
    // std::bad_alloc.
    explicit Catalogue(const std::vector<Listed> &listed);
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

// The catalogue as LIB_Scan_Iso_Image_Profile_List finds it, newest first, each
// configuration file parsed once.
std::vector<Listed> list_catalogue();

// The profile named by ref (see Catalogue::find) with its stored state; throws
// Failure. A profile directory is read alone; an id or a name takes one pass
// over the catalogue, each configuration parsed once.
struct Found {
    IsoImgInfo info;
    Config stored;
};
Found find_stored(const std::string &ref);
// The same, the profile alone.
IsoImgInfo find_profile(const std::string &ref);

// How a command names the profile: its id, or its directory where the id names
// more than one (profiles of one second on two volumes).
std::string profile_ref(const IsoImgInfo &info);

} // namespace frontend
