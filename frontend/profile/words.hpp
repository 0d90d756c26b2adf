// SPDX-License-Identifier: MIT
// The words the front ends show: the next step in the front end's own terms,
// status and size words, sizes.
#pragma once

#include "isoprofile.h"

#include <cstdint>
#include <string>

namespace frontend {

// The next step a message suggests, in the words of the front end in use: a
// command of the tool (the default), or what to press on the web page.
// Empty where the front end has no such step.
enum class Step {
    Revert,
    Check,
    AddReplace,
    List,
    CreateHelp,
    Oversize,
    Delete,
    ListCharsets,
    Split,          // making discs of a selection larger than one
    Remove,         // taking an entry out of the selection
    LargerDisc,     // choosing a larger disc size class
    Rename,         // renaming an entry in the image
    SetDestination, // giving the profile a destination folder
    Show,           // seeing what the selection holds
};
std::string step(Step s, const IsoImgInfo *info = nullptr);
// A setting of a profile as the front end in use names it: the tool's option,
// or the page's field.
enum class Setting { Charset, Destination, FollowLinksOff, UdfOff, LimitedSizeOff };
std::string setting(Setting s);
void use_page_words();
// How to rename an entry of the selection in the image, in the front end's words.
std::string rename_step(const IsoImgInfo *info, const std::string &path,
                        const std::string &new_name);
// How to take an entry out of the selection, in the front end's words.
std::string remove_step(const IsoImgInfo *info, const std::string &path);

// A name or message as a terminal or page may show it without being fooled:
// control characters as their visible symbols (U+2400...), and the characters
// that change the direction of text (U+202E ...) and the C1 controls as
// [U+202E], and a byte that is no part of a UTF-8 character as \xNN. With
// keep_lines a message keeps its tabs and the line breaks that begin its indented
// lines ("\n  ").
std::string visible(const std::string &text, bool keep_lines = false);

// genisoimage writes a UDF file system whenever it is allowed files of 4 GiB or
// more (-allow-limited-size), with or without -udf: whether the image has one.
bool image_has_udf(const IsoImgConf &conf);
// What to say of options that leave UDF out but allow such files; empty otherwise.
std::string udf_kept_warning(const IsoImgConf &conf);

std::string status_word(int status);
std::string size_class_word(int size_class);
// Sizes are shown in IEC units computed as such: "1.2 GiB", "650.0 MiB", "512 KiB".
std::string human_bytes(uint64_t bytes);
// Two sizes in one unit, with as many digits as it takes to tell them apart
// ("4.38 GiB" against "4.37 GiB"; bytes where no fraction of the unit does), for
// a refusal that compares them.
struct SizesApart {
    std::string first, second;
};
SizesApart human_bytes_apart(uint64_t first, uint64_t second);
// A count with its thousands grouped: "6,492".
std::string grouped(uint64_t n);
// The library's sizes are in kilobytes of 1000 bytes.
inline uint64_t bytes_of_kb(uint64_t kb) {
    return kb * 1000;
}

} // namespace frontend
