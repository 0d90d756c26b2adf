// SPDX-License-Identifier: MIT
#include "page_words.hpp"

namespace web {

using frontend::Next;
using frontend::Setting;
using frontend::Step;

namespace {

// Gives a phrase without a capital or full stop, so that it can stand inside a sentence. The
// switch has no default: a Setting added without a case here ends at the empty string below.
std::string setting_words(Setting s) {
    switch (s) {
    case Setting::Charset:
        return "the Joliet character set";
    case Setting::Destination:
        return "a destination folder";
    case Setting::FollowLinksOff:
        return "\u201cStore the files links point to\u201d not ticked";
    case Setting::UdfOff:
        return "\u201cUDF\u201d not ticked";
    case Setting::LimitedSizeOff:
        return "\u201cAllow files of 4 GiB or more\u201d not ticked";
    }
    return "";
}

} // namespace

// is_setting decides which member counts: when it is set, step is never looked at.
std::string words_of(const Next &n) {
    if (n.is_setting) return setting_words(n.setting);
    switch (n.step) {
    case Step::Revert:
        return "\u201cRevert to saved\u201d";
    case Step::Check:
        return "\u201cCheck\u201d";
    case Step::AddReplace:
        return "add it again with \u201cReplace what was added before\u201d ticked";
    case Step::List:
        return "the list of profiles";
    case Step::CreateHelp:
        return "the options of a new profile";
    case Step::Oversize:
        return "tick \u201cBuild even if it does not fit the disc\u201d";
    case Step::Delete:
        return "\u201cDelete\u201d";
    case Step::ListCharsets:
    case Step::Show:
        return ""; // the page has no list of character sets; the selection is in view
    case Step::Split:
        return "\u201cSplit into discs\u2026\u201d";
    case Step::Remove:
        return "take it out of the selection (\u201cRemove\u201d)";
    case Step::LargerDisc:
        return "choose a larger disc in the settings";
    case Step::Rename:
        return "\u201cRename\u201d";
    case Step::SetDestination:
        return "choose one in the settings";
    case Step::RemoveEntry:
        return "\u201cRemove\u201d it in the selection";
    case Step::RenameEntry:
        // The name goes in byte for byte: new_name "b.txt" gives “Rename” it to “b.txt”, with no
        // escaping of quotes inside it.
        return "\u201cRename\u201d it to \u201c" + n.new_name + "\u201d";
    case Step::FollowBuild:
        return "its progress bar on this page";
    case Step::SplitWithRecovery:
        return "\u201cSplit into discs\u2026\u201d with recovery data";
    case Step::Repair:
        return "the command line's repair of a disc set";
    }
    // Reached only by a Step that has no case above; it then reads like ListCharsets and Show, as
    // no words at all.
    return "";
}

// Hands over words_of as the callback, as the JSON overload does, so both name a step alike.
std::string said(const std::string &text) {
    return frontend::worded(text, words_of);
}

// Taken by value and moved on, so respond() can give up its body without copying the tree. It runs
// there before the dump, for successes and errors alike; the list reply is written in pieces and
// does not pass through respond().
nlohmann::json said(nlohmann::json j) {
    return frontend::worded(std::move(j), words_of);
}

} // namespace web
