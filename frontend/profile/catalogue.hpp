// SPDX-License-Identifier: MIT
// The catalogue, finding a profile by display name, id or directory, and a
// profile's stored options, through the public interface and the support
// library's XML access (each configuration file is parsed once).
#pragma once

#include "isoprofile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace frontend {

// What one read of a profile's configuration gave: the creation status as
// LIB_Get_Create_ISO_Img_Status reads it, the disc size class and destination.
struct Stored {
    bool ok = false; // the options were read (LIB_Get_Iso_image_Conf would succeed)
    int status = -1;
    int32_t lmt_size = 0;
    std::string destination;
};
Stored read_stored(const IsoImgInfo &info);

// A profile as the catalogue lists it, kept small: a catalogue of many
// thousand profiles is held whole only in this form.
struct Listed {
    uint64_t id = 0;
    std::string dir, name;
    Stored stored;
    uint32_t found = 0;          // its place in the order the directories gave it
    std::string display() const; // "<name>(<date>)" as the scan makes it
    IsoImgInfo info() const;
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
    Stored stored;
};
Found find_stored(const std::string &ref);
// The same, the profile alone.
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
