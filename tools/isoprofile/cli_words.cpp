// SPDX-License-Identifier: MIT
#include "cli_words.hpp"
#include "catalogue.hpp"
#include "options.hpp"
#include "output.hpp"
#include "utf8.hpp"
#include "words.hpp"

#include <cstdio>
#include <cstring>

namespace cli {

using frontend::Next;
using frontend::Setting;
using frontend::Step;

namespace {

// How a command names the profile (its id, or its directory where the id names
// more than one), with the space before it; "" for a step about no profile.
std::string ref_of(const Next &n) {
    // A step about no profile adds nothing, so words_of can append the result without a test.
    if (!n.has_profile()) return "";
    // Zeroed first, so the fields not filled in here read as zero or empty; only the id and the
    // directory come from the step.
    IsoImgInfo info;
    memset(&info, 0, sizeof info);
    info.profileId = n.profile_id;
    // The field has a fixed size: snprintf cuts a longer directory and still ends it with a zero
    // byte.
    snprintf(info.profilePath, sizeof info.profilePath, "%s", n.profile_dir.c_str());
    return " " + frontend::profile_ref(info);
}

// main.cpp builds its --no- flags from the same table row, so a hint names a flag the parser
// knows.
std::string option_off(frontend::ImageOption o) {
    return std::string("--no-") + frontend::row_of(o).flag;
}

std::string setting_words(Setting s) {
    switch (s) {
    case Setting::Charset:
        return "--charset";
    case Setting::Destination:
        return "--dest FOLDER";
    case Setting::FollowLinksOff:
        return option_off(frontend::ImageOption::FollowLinks);
    case Setting::UdfOff:
        return option_off(frontend::ImageOption::Udf);
    case Setting::LimitedSizeOff:
        return option_off(frontend::ImageOption::LimitedSize);
    }
    return "";
}

} // namespace

// is_setting decides which half of the step is read: the setting, or the step with its profile,
// path and new name.
std::string words_of(const Next &n) {
    if (n.is_setting) return setting_words(n.setting);
    // The reference brings its own leading space: with a profile "isoprofile revert" + id reads as
    // two words and a reference, without one no trailing space is left.
    const std::string id = ref_of(n);
    switch (n.step) {
    case Step::Revert:
        return "isoprofile revert" + id;
    case Step::Check:
        return "isoprofile check" + id;
    case Step::AddReplace:
        return "isoprofile add --replace";
    case Step::List:
        return "isoprofile list";
    case Step::CreateHelp:
        return "isoprofile create --help";
    case Step::Oversize:
        return "isoprofile build" + id + " --oversize";
    case Step::Delete:
        return "isoprofile delete" + id + " --yes";
    case Step::ListCharsets:
        // Some steps are fragments with their own joining punctuation, as they continue the
        // sentence before them.
        return "; see: iconv -l";
    case Step::Split:
        return "isoprofile split" + id;
    case Step::Remove:
        return "take it out of the selection (isoprofile remove)";
    case Step::LargerDisc:
        return "choose a larger disc (--size)";
    case Step::Rename:
        return "isoprofile rename";
    case Step::SetDestination:
        return "set one with: isoprofile set" + id + " --dest FOLDER";
    case Step::Show:
        return " (see: isoprofile show" + id + ")";
    case Step::RemoveEntry:
        // Entry names are quoted, since a space or quote in one would otherwise split the command
        // when pasted.
        return "isoprofile remove" + id + " " + shell_word(n.path);
    case Step::RenameEntry:
        return "isoprofile rename" + id + " " + shell_word(n.path) + " " + shell_word(n.new_name);
    case Step::FollowBuild:
        return "isoprofile status" + id + " --wait";
    case Step::SplitWithRecovery:
        return "split --recovery";
    case Step::Repair:
        return "isoprofile repair DISC_OR_IMAGE... --into FOLDER";
    }
    return "";
}

std::string said(const std::string &text) {
    return frontend::worded(text, words_of);
}

nlohmann::json said(nlohmann::json j) {
    return frontend::worded(std::move(j), words_of);
}

void warn(const std::string &text) {
    // The steps are worded first and made visible afterwards, so that names the wording brings in
    // are escaped too.
    if (!frontend::output().quiet)
        fprintf(frontend::error_stream(), "isoprofile: warning: %s\n",
                frontend::visible(said(text), true).c_str());
}

// One word for sh: single-quoted, each ' as '\''. A name with a control
// character, a direction mark or a byte that is not UTF-8 comes as bash's $'...'
// with each of them escaped, so that the word shows as it is and pastes as it is.
std::string shell_word(const std::string &s) {
    // Text that visible() leaves unchanged needs no escapes, so the plain form that any sh reads
    // is enough: it's becomes 'it'\''s'.
    if (frontend::visible(s) == s) {
        std::string q = "'";
        for (char c : s)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }
    std::string q = "$'";
    char esc[16];
    // The index moves by whole characters, so a multi-byte one is judged and copied in one piece.
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned cp = 0;
        const size_t len = isoprofile::utf8_decode(s, i, &cp);
        if (c == '\'' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (len == 0 || c < 0x20 || c == 0x7f) {
            // Two digits are the most bash reads after \x, so a tab before "1" gives \x091 and the
            // 1 stays text.
            snprintf(esc, sizeof esc, "\\x%02x", c);
            q += esc;
        } else if ((cp >= 0x80 && cp <= 0x9f) || frontend::direction_mark(cp)) {
            snprintf(esc, sizeof esc, "\\u%04x", cp);
            q += esc;
        } else {
            q.append(s, i, len);
        }
        // A byte that does not decode has length 0; stepping over it alone keeps the loop moving
        // and lets the next byte be tried afresh.
        i += len ? len : 1;
    }
    return q + "'";
}

} // namespace cli
