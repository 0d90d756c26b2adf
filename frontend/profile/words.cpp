// SPDX-License-Identifier: MIT
#include "words.hpp"
#include "catalogue.hpp"
#include "utf8.hpp"

#include <cstdio>
#include <cstring>

namespace frontend {

namespace {
bool g_page_words = false;

// The characters that change the direction of the text after them: ALM, LRM,
// RLM, LRE..RLO and LRI..PDI.
bool direction_mark(unsigned cp) {
    return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}
} // namespace

void use_page_words() {
    g_page_words = true;
}

std::string step(Step s, const IsoImgInfo *info) {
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
    case Step::Split:
        return g_page_words ? "\u201cSplit into discs\u2026\u201d" : "isoprofile split" + id;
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
    case Setting::UdfOff:
        return g_page_words ? "\u201cUDF\u201d not ticked" : "--no-udf";
    case Setting::LimitedSizeOff:
        return g_page_words ? "\u201cAllow files of 4 GiB or more\u201d not ticked"
                            : "--no-allow-limited-size";
    }
    return "";
}

bool image_has_udf(const IsoImgConf &conf) {
    return conf.udf[0] || conf.allowLimitedSize[0];
}

std::string udf_kept_warning(const IsoImgConf &conf) {
    if (conf.udf[0] || !conf.allowLimitedSize[0]) return "";
    return setting(Setting::UdfOff) +
           " does not leave UDF out while files of 4 GiB or more are allowed: genisoimage "
           "then writes a UDF file system all the same, so the image will have one (to "
           "leave it out, refuse such files: " +
           setting(Setting::LimitedSizeOff) + ")";
}

namespace {
// One word for sh: single-quoted, each ' as '\''. A name with a control
// character, a direction mark or a byte that is not UTF-8 comes as bash's $'...'
// with each of them escaped, so that the word shows as it is and pastes as it is.
std::string shell_word(const std::string &s) {
    if (visible(s) == s) {
        std::string q = "'";
        for (char c : s)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }
    std::string q = "$'";
    char esc[16];
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned cp = 0;
        const size_t len = isoprofile::utf8_decode(s, i, &cp);
        if (c == '\'' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (len == 0 || c < 0x20 || c == 0x7f) {
            snprintf(esc, sizeof esc, "\\x%02x", c);
            q += esc;
        } else if ((cp >= 0x80 && cp <= 0x9f) || direction_mark(cp)) {
            snprintf(esc, sizeof esc, "\\u%04x", cp);
            q += esc;
        } else {
            q.append(s, i, len);
        }
        i += len ? len : 1;
    }
    return q + "'";
}
} // namespace

std::string rename_step(const IsoImgInfo *info, const std::string &path,
                        const std::string &new_name) {
    if (g_page_words) return "\u201cRename\u201d it to \u201c" + new_name + "\u201d";
    return "isoprofile rename " + (info ? profile_ref(*info) + " " : "") + shell_word(path) + " " +
           shell_word(new_name);
}

std::string remove_step(const IsoImgInfo *info, const std::string &path) {
    if (g_page_words) return "\u201cRemove\u201d it in the selection";
    return "isoprofile remove " + (info ? profile_ref(*info) + " " : "") + shell_word(path);
}

std::string visible(const std::string &text, bool keep_lines) {
    std::string out;
    char mark[16];
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            // A message's own line breaks begin its indented lines ("\n  "); a
            // name's line feed is shown.
            if (keep_lines && (c == '\t' || (c == '\n' && text.compare(i + 1, 2, "  ") == 0))) {
                out.push_back(static_cast<char>(c));
                ++i;
                continue;
            }
            const unsigned symbol = c == 0x7f ? 0x2421 : 0x2400 + c; // three bytes in UTF-8
            out.push_back(static_cast<char>(0xe0 | (symbol >> 12)));
            out.push_back(static_cast<char>(0x80 | ((symbol >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (symbol & 0x3f)));
            ++i;
            continue;
        }
        unsigned cp = 0;
        const size_t len = isoprofile::utf8_decode(text, i, &cp);
        if (len == 0) { // a byte of no character: its value, as git shows it
            snprintf(mark, sizeof mark, "\\x%02X", c);
            out += mark;
            ++i;
            continue;
        }
        // The C1 controls (a terminal may take U+009B for an escape) and the marks.
        if ((cp >= 0x80 && cp <= 0x9f) || direction_mark(cp)) {
            snprintf(mark, sizeof mark, "[U+%04X]", cp);
            out += mark;
        } else {
            out.append(text, i, len);
        }
        i += len;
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
    if (bytes >= (1ull << 30))
        snprintf(buf, sizeof buf, "%.1f GiB", b / (1ull << 30));
    else if (bytes >= (1ull << 20))
        snprintf(buf, sizeof buf, "%.1f MiB", b / (1ull << 20));
    else
        snprintf(buf, sizeof buf, "%.0f KiB", b / 1024);
    return buf;
}

std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

SizesApart human_bytes_apart(uint64_t first, uint64_t second) {
    SizesApart out{human_bytes(first), human_bytes(second)};
    if (first == second || out.first != out.second) return out;
    // One text for two sizes: the same unit, with more digits.
    const uint64_t larger = first > second ? first : second;
    const int shift = larger >= (1ull << 30) ? 30 : larger >= (1ull << 20) ? 20 : 10;
    const double unit = static_cast<double>(1ull << shift);
    const char *name = shift == 30 ? "GiB" : shift == 20 ? "MiB" : "KiB";
    char a[64], b[64];
    for (int digits = 1; digits <= 6; ++digits) {
        snprintf(a, sizeof a, "%.*f %s", digits, static_cast<double>(first) / unit, name);
        snprintf(b, sizeof b, "%.*f %s", digits, static_cast<double>(second) / unit, name);
        if (strcmp(a, b) != 0) return {a, b};
    }
    return {grouped(first) + " bytes", grouped(second) + " bytes"};
}

} // namespace frontend
