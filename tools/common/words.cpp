// SPDX-License-Identifier: MIT
#include "words.hpp"
#include "catalogue.hpp"

#include <cstdio>

namespace frontend {

namespace {
// Supplies the wording that messages share: suggested next steps, names of settings, statuses,
// disc sizes and byte counts, plus text made fit to display. One process-wide flag picks between
// command lines and web page phrases; it starts as command lines, and use_page_words switches it
// with no way back, so it has to run before the first message is worded. The step functions ask
// profile_ref for the profile's name, which scans the catalogue, while visible and the formatting
// functions depend on their arguments alone.
bool g_page_words = false;
} // namespace

void use_page_words() {
    g_page_words = true;
}

std::string step(Step s, const IsoImgInfo *info) {
    // Carries its own leading space, so a command without a profile gets no stray gap. Page
    // wording skips profile_ref and with it the catalogue scan.
    const std::string id = info && !g_page_words ? " " + profile_ref(*info) : "";
    switch (s) {
    case Step::Revert:
        return g_page_words ? "\u201cRevert to saved\u201d" : "isoprofile revert" + id;
    case Step::Check:
        return g_page_words ? "\u201cCheck\u201d" : "isoprofile check" + id;
    case Step::AddReplace:
        return g_page_words ? "add it again with \u201cReplace what was added before\u201d ticked"
                            : "isoprofile add --replace";
    case Step::List:
        return g_page_words ? "the list of profiles" : "isoprofile list";
    case Step::CreateHelp:
        return g_page_words ? "the options of a new profile" : "isoprofile create --help";
    case Step::Oversize:
        return g_page_words ? "tick \u201cBuild even if it does not fit the disc\u201d"
                            : "isoprofile build" + id + " --oversize";
    case Step::Delete:
        return g_page_words ? "\u201cDelete\u201d" : "isoprofile delete" + id + " --yes";
    case Step::ListCharsets:
        return g_page_words ? "" : "iconv -l";
    case Step::Remove:
        return g_page_words ? "take it out of the selection (\u201cRemove\u201d)"
                            : "take it out of the selection (isoprofile remove)";
    case Step::LargerDisc:
        return g_page_words ? "choose a larger disc in the settings"
                            : "choose a larger disc (--size)";
    case Step::Rename:
        return g_page_words ? "\u201cRename\u201d" : "isoprofile rename";
    case Step::SetDestination:
        return g_page_words ? "choose one in the settings"
                            : "set one with: isoprofile set" + id + " --dest FOLDER";
    case Step::Show:
        return g_page_words ? "" : "see: isoprofile show" + id;
    }
    // Reached only by a value outside the cases above; without it such a call would run off the
    // end of the function.
    return "";
}

std::string setting(Setting s) {
    switch (s) {
    case Setting::Charset:
        return g_page_words ? "the Joliet character set" : "--charset";
    case Setting::Destination:
        return g_page_words ? "a destination folder" : "--dest FOLDER";
    case Setting::FollowLinksOff:
        return g_page_words ? "\u201cStore the files links point to\u201d not ticked"
                            : "--no-follow-links";
    }
    return "";
}

namespace {
// One word for sh: single-quoted, each ' as '\''.
std::string shell_word(const std::string &s) {
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word reopened: it's becomes 'it'\''s'.
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
} // namespace

std::string rename_step(const IsoImgInfo *info, const std::string &path,
                        const std::string &new_name) {
    if (g_page_words) return "\u201cRename\u201d it to \u201c" + new_name + "\u201d";
    // Both names are quoted so that spaces or shell characters in them survive pasting the
    // command; the profile reference goes in as it is.
    return "isoprofile rename " + (info ? profile_ref(*info) + " " : "") + shell_word(path) + " " +
           shell_word(new_name);
}

std::string remove_step(const IsoImgInfo *info, const std::string &path) {
    if (g_page_words) return "\u201cRemove\u201d it in the selection";
    return "isoprofile remove " + (info ? profile_ref(*info) + " " : "") + shell_word(path);
}

// Works on bytes and replaces two kinds of character: control characters become their visible
// symbols, and marks that change text direction become "[U+XXXX]", so a name cannot break a line
// or reorder the message around it. Other bytes pass through unchanged, valid UTF-8 or not. With
// keep_lines, newline and tab stay as they are.
std::string visible(const std::string &text, bool keep_lines) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            if (keep_lines && (c == '\n' || c == '\t')) {
                out.push_back(static_cast<char>(c));
                continue;
            }
            // The symbols for 0x00 to 0x1f sit at U+2400 onwards in the same order, with DEL apart
            // at U+2421. A newline, 0x0a, gives U+240A, written as the bytes e2 90 8a.
            const unsigned symbol = c == 0x7f ? 0x2421 : 0x2400 + c; // three bytes in UTF-8
            out.push_back(static_cast<char>(0xe0 | (symbol >> 12)));
            out.push_back(static_cast<char>(0x80 | ((symbol >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (symbol & 0x3f)));
            continue;
        }
        unsigned code = 0;
        size_t len = 0;
        // Bytes past the end read as 0, which matches none of the sequences below, so a truncated
        // one at the end is copied as it stands.
        const unsigned char b1 = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const unsigned char b2 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (c == 0xd8 && b1 == 0x9c) {
            code = 0x061c;
            len = 2;
        } else if (c == 0xe2 && b1 == 0x80 &&
                   (b2 == 0x8e || b2 == 0x8f || (b2 >= 0xaa && b2 <= 0xae))) {
            // The third byte's offset from 0x80 is the low part of the code: e2 80 ae gives 0x2000
            // + 0x2e, U+202E. The next branch does the same from 0x2040, so e2 81 a6 gives U+2066.
            code = 0x2000 + (b2 - 0x80);
            len = 3;
        } else if (c == 0xe2 && b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9) {
            code = 0x2040 + (b2 - 0x80);
            len = 3;
        }
        if (len) {
            char mark[16];
            snprintf(mark, sizeof mark, "[U+%04X]", code);
            out += mark;
            // The loop's own increment steps over the last byte of the sequence.
            i += len - 1;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string status_word(int status) {
    switch (status) {
    case ISOPROFILE_STATUS_NEW:
        return "new";
    case ISOPROFILE_STATUS_CREATING:
        return "building";
    case ISOPROFILE_STATUS_BUILT:
        return "built";
    case ISOPROFILE_STATUS_NO_IMAGE:
        return "no image";
    default:
        // Negative values share one word; an unknown positive one keeps its number so that it can
        // be reported.
        return status < 0 ? "unreadable" : "status " + std::to_string(status);
    }
}

std::string size_class_word(int size_class) {
    switch (size_class) {
    case ISOPROFILE_SIZE_CD:
        return "cd";
    case ISOPROFILE_SIZE_DVD:
        return "dvd";
    case ISOPROFILE_SIZE_DVD_DL:
        return "dvd-dl";
    default:
        return "dvd";
    }
}

std::string human_bytes(uint64_t bytes) {
    char buf[64];
    const double b = static_cast<double>(bytes);
    // The unit is chosen before rounding: 1610612736 gives "1.5 GiB", but one byte under 1 GiB
    // gives "1024.0 MiB". Below 1 MiB the figure is whole KiB, so 0 bytes reads "0 KiB".
    if (bytes >= (1ull << 30))
        snprintf(buf, sizeof buf, "%.1f GiB", b / (1ull << 30));
    else if (bytes >= (1ull << 20))
        snprintf(buf, sizeof buf, "%.1f MiB", b / (1ull << 20));
    else
        snprintf(buf, sizeof buf, "%.0f KiB", b / 1024);
    return buf;
}

} // namespace frontend
