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
    kAmbiguous = 11,
    kFilesSkipped = 12, // built, but genisoimage left out files it could not read
    kInterrupted = 130, // Ctrl-C while following a build (which goes on)
};

// Where the tool's own words go. The library's and its commands' messages
// (opendir:, tar:, rm: ...) go to /dev/null: the tool says what happened itself.
struct Output {
    bool quiet = false; // -q: errors only
    bool json = false;  // --json where a command has it
};
Output &output();
// "isoprofile: warning: ..." on the tool's error stream, unless quiet.
void warn(const std::string &text);
// The tool's error stream (the standard error the tool was started with).
FILE *error_stream();
// From here on the standard error of this process and its children is /dev/null;
// error_stream() keeps the original.
void silence_library_messages();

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
    // Index of the profile named by its display name, id or directory; throws Failure
    // (kNoSuchProfile, or kAmbiguous listing the candidates).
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

// The next step a message suggests, in the words of the front end in use: a
// command of the tool (the default), or what to press on the web page.
enum class Step { Revert, Check, AddReplace, List, CreateHelp };
std::string step(Step s, const IsoImgInfo *info = nullptr);
void use_page_words();

std::string status_word(int status);
std::string size_class_word(int size_class);
// Sizes are shown in IEC units computed as such: "1.2 GiB", "650.0 MiB", "512 KiB".
std::string human_bytes(uint64_t bytes);
// The library's sizes are in kilobytes of 1000 bytes.
inline uint64_t bytes_of_kb(uint64_t kb) {
    return kb * 1000;
}
// Free space of the file system holding path, in bytes.
uint64_t free_bytes(const std::string &path);
// Free space in KiB: the figure the library compares, unconverted, with sizes in kB.
uint64_t free_kib(const std::string &path);
// An absolute path for a command-line path, resolved against the directory the
// tool was started in (the library's mirroring moves the process elsewhere).
std::string absolute(const std::string &path);
// Valid UTF-8: what the configuration file can hold.
bool valid_utf8(const std::string &text);
std::string mount_of(const std::string &path);

} // namespace cli
