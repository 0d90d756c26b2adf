// SPDX-License-Identifier: MIT
// What to do next, as data inside a message: the shared layer names the step
// (revert, check, split ...) and the profile or entry it is about; each front
// end words it its own way when it shows the message (the command line as a
// command to run, the page as the button to press). A message holds each step
// as a marked span that only a front end's wording turns into text.
#pragma once

#include "isoprofile.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace frontend {

enum class Step {
    Revert,
    Check,
    AddReplace,
    List,
    CreateHelp,
    Oversize,
    Delete,
    ListCharsets,      // where the known character sets are listed; words with their "; "
    Split,             // making discs of a selection larger than one
    Remove,            // taking an entry out of the selection
    LargerDisc,        // choosing a larger disc size class
    Rename,            // renaming an entry in the image
    SetDestination,    // giving the profile a destination folder
    Show,              // seeing what the selection holds; words with their " (...)"
    RemoveEntry,       // taking the entry path out of the selection
    RenameEntry,       // renaming the entry path to new_name in the image
    FollowBuild,       // following a running build's progress
    Repair,            // rebuilding a disc set's files from its discs
    SplitWithRecovery, // the split that gives a set recovery data
};
// A setting of a profile as a front end names it (the tool's option, the page's field).
enum class Setting { Charset, Destination, FollowLinksOff, UdfOff, LimitedSizeOff };

// One next step as data.
struct Next {
    bool is_setting = false;
    Step step = Step::List;
    Setting setting = Setting::Charset;
    uint64_t profile_id = 0; // the profile it is about (0: none)
    std::string profile_dir; // its directory
    std::string path, new_name;
    bool has_profile() const { return !profile_dir.empty(); }
};

// The step, about info's profile when given, marked for the front end to word.
std::string step(Step s, const IsoImgInfo *info = nullptr);
std::string setting(Setting s);
// Renaming path to new_name / taking path out of the selection of info's profile.
std::string rename_step(const IsoImgInfo *info, const std::string &path,
                        const std::string &new_name);
std::string remove_step(const IsoImgInfo *info, const std::string &path);

// The steps a message names, in order.
std::vector<Next> next_steps(const std::string &text);
// The message with each step replaced by words(step).
using Words = std::function<std::string(const Next &)>;
std::string worded(const std::string &text, const Words &words);
// The same for every text of a JSON value (a reply, a report).
nlohmann::json worded(nlohmann::json j, const Words &words);

} // namespace frontend
