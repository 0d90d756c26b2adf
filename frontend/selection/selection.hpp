// SPDX-License-Identifier: MIT
// The selection as the user sees and shapes it: the staging tree's entries with
// their sizes, and the edits (remove, rename, settings) the front ends offer.
// Every edit of the tree is unsaved until the selection is saved, as add is.
#pragma once

#include "failure.hpp"
#include "isoprofile.h"
#include "options.hpp"

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace frontend {

struct SelectionEntry {
    std::string path;   // in the selection, "/"-joined, no leading "/"
    std::string name;   // the last component: the name in the image
    std::string source; // a file's source (the link's target)
    bool folder = false;
    bool gone = false;  // the source is missing or cannot be read
    uint64_t bytes = 0; // a folder's: everything below it
    uint64_t files = 0; // a folder's: the files below it
    int depth = 0;      // 0 for the entries of the selection's root
};

struct Selection {
    std::vector<SelectionEntry> entries; // folders before their contents, by name
    uint64_t bytes = 0, files = 0, folders = 0;
};

// A path of the selection as the user gives it ("Photos/a.jpg", a leading "/"
// allowed) in normal form; throws kUsage for "." or ".." parts.
std::string selection_path(const std::string &given);
// The entries at and below a path of the selection ("" for all of it); throws
// kMissing when the path is not in the selection.
Selection read_selection(const IsoImgInfo &info, const std::string &under);
// The same, read in a thread of its own while the caller goes on (show's names
// probe): a path that is refused is refused by the constructor, in the caller's
// thread; get() waits and gives the entries or rethrows.
class SelectionInBackground {
  public:
    SelectionInBackground(const IsoImgInfo &info, const std::string &under);
    ~SelectionInBackground();
    SelectionInBackground(const SelectionInBackground &) = delete;
    SelectionInBackground &operator=(const SelectionInBackground &) = delete;
    Selection get();

  private:
    Selection sel_;
    std::exception_ptr failed_;
    std::thread reading_;
};

// Takes entries (with everything below them) out of the selection; the sources
// are never touched. Every path is checked before the first is removed.
void remove_entries(const IsoImgInfo &info, const std::vector<std::string> &paths);
// The same, keeping what it takes out aside in the profile directory (the last
// such removal only) until undo_removal puts it back or forget_removal drops it.
void remove_entries_undoably(const IsoImgInfo &info, const std::vector<std::string> &paths);
// Puts the last removal kept aside back where it was; throws kMissing when there
// is none or (changing nothing) when a name it needs is taken meanwhile.
// Returns the paths put back.
std::vector<std::string> undo_removal(const IsoImgInfo &info);
// Drops the removal kept aside: once the selection is saved or reverted, it is
// no longer the user's last change.
void forget_removal(const IsoImgInfo &info);
// Renames an entry in the image only: the staging tree's link or folder.
// Returns the entry's new path.
std::string rename_entry(const IsoImgInfo &info, const std::string &path,
                         const std::string &new_name);

// A change of a profile's settings: what is not given stays.
struct SettingsChange {
    std::optional<std::string> dest;
    ImageOptions options;          // those given; the rest stay
    std::optional<bool> checksums; // the image carries SHA256SUMS (checksums.hpp)
    std::optional<int> recovery;   // splits carry recovery data of this level (recovery.hpp)
};
// Stores the change with the checks of create; returns warnings.
std::vector<std::string> change_settings(const IsoImgInfo &info, const SettingsChange &change);

// A name for JSON: the text, and when it is not UTF-8 its bytes in hex beside it
// (key + "Hex"); the text's invalid bytes are replaced when the JSON is written.
void put_name(nlohmann::json &into, const std::string &key, const std::string &text);
std::string to_hex(const std::string &bytes);
// JSON text for any names: invalid UTF-8 replaced, never an exception.
std::string json_text(const nlohmann::json &j, int indent = 2);

} // namespace frontend
