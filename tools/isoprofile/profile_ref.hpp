// SPDX-License-Identifier: MIT
// Finding a profile by display name, id or directory, and reading what the tool
// shows about it, through the public interface only.
#pragma once

#include "isoprofile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// Exit statuses of the tool, one per kind of failure.
enum Exit : int {
    kOk = 0,
    kFailed = 1,
    kUsage = 2,
    kNoSuchProfile = 3,
    kDestination = 4,
    kNoSpace = 5,
    kBuildRunning = 6,
    kBuildFailed = 7,
    kMissing = 8,
    kCheckFound = 9,
    kVerifyFound = 10,
};

// A failure with its message and exit status.
struct Failure {
    Exit status;
    std::string message;
};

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
    // Index of the profile named by its display name, id or directory; throws Failure.
    int find(const std::string &ref) const;

  private:
    IsoImgInfo **items_ = nullptr;
    int count_ = 0;
};

// A copy of the profile named by ref (see Catalogue::find); throws Failure.
IsoImgInfo find_profile(const std::string &ref);

// The profile's stored options; destination empty when it has none.
struct Options {
    bool ok = false;
    IsoImgConf conf{};
    std::string destination;
};
Options read_options(const IsoImgInfo &info);

std::string status_word(int status);
std::string size_class_word(int size_class);
// Kilobytes (1000 bytes) as "1.2 GB", "650 MB", ...
std::string human_kb(uint64_t kb);
// Free space of the file system holding path in KiB: the figure the library
// compares with sizes in kilobytes.
uint64_t free_kb(const std::string &path);
std::string mount_of(const std::string &path);

} // namespace cli
