// SPDX-License-Identifier: MIT
#include "inspect.hpp"
#include "catalogue.hpp"
#include "dry_run.hpp"
#include "genisoimage_trial.hpp"
#include "isoprofile.h"
#include "joliet_names.hpp"
#include "parallel_walk.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "saved_state.hpp"
#include "scratch_folder.hpp"
#include "shadow_tree.hpp"
#include "staging_walk.hpp"
#include "utf8.hpp"
#include "words.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace frontend {

namespace {

constexpr uint64_t k4GiB = 4ull << 30;

// Joliet counts UTF-16 units; a character outside the BMP takes two.
size_t joliet_length(const std::string &name, bool *valid_utf8) {
    size_t units = 0;
    *valid_utf8 = true;
    for (size_t i = 0; i < name.size();) {
        size_t len = isoprofile::utf8_sequence_length(static_cast<unsigned char>(name[i]));
        bool ok = len > 0 && i + len <= name.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = isoprofile::utf8_continuation(static_cast<unsigned char>(name[i + k]));
        if (!ok) {
            *valid_utf8 = false;
            len = 1;
        }
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

// Cutting to max UTF-16 units falls inside a character outside the BMP.
bool splits_a_character(const std::string &name, size_t max) {
    size_t units = 0;
    for (size_t i = 0; i < name.size();) {
        size_t len = isoprofile::utf8_sequence_length(static_cast<unsigned char>(name[i]));
        if (len == 0) len = 1;
        const size_t u = len == 4 ? 2 : 1;
        if (units + u > max) return units < max; // one unit left for a two-unit character
        units += u;
        i += len;
    }
    return false;
}

struct Checker {
    const IsoImgConf &opt;
    std::vector<Finding> out;
    size_t joliet_max;
    bool limited_size_allowed, utf8_names;
    // Whether the image has UDF (image_has_udf), whose names genisoimage writes as
    // Joliet's.
    bool udf;
    std::set<std::string> refused = {}; // said already, from the launch's walk
    // Findings about names by rule, which the probe's findings replace when it
    // ran (the walk does not wait for it): their places in out.
    std::set<size_t> by_rule = {};
    // The data genisoimage writes: every distinct file (a file reached twice is
    // written once) rounded up to a sector; known unless a source could not be
    // looked at or read.
    uint64_t data_sectors = 0;
    bool data_known = true;
    std::set<std::pair<dev_t, ino_t>> files_seen = {};

    size_t depth = 0, deepest = 0;

    // The folder dir_fd (taken; -1: it could not be opened) and what is below it,
    // by the folders' descriptors.
    void dir(int dir_fd, const std::string &rel) {
        ++depth;
        deepest = std::max(deepest, depth);
        struct Leave {
            size_t &d;
            ~Leave() { --d; }
        } leave{depth};
        std::vector<std::string> names;
        DIR *d = dir_fd >= 0 ? fdopendir(dir_fd) : nullptr;
        if (!d) {
            if (dir_fd >= 0) close(dir_fd);
            out.push_back({true, rel + "/: folder cannot be read"});
            return;
        }
        struct Closer {
            DIR *d;
            ~Closer() { closedir(d); }
        } closer{d};
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        std::map<std::string, std::vector<std::string>> joliet_names;
        for (const std::string &n : names) {
            const std::string r = rel.empty() ? n : rel + "/" + n;
            bool valid = true;
            size_t len = joliet_length(n, &valid);
            if (utf8_names && !valid)
                rule({true, r + ": name is not valid UTF-8; genisoimage refuses it "
                                "under -jcharset UTF-8 and the build fails"});
            const std::string mapped = joliet_mapped(n);
            const std::string cut = joliet_cut(mapped, joliet_max);
            if (len > joliet_max) {
                std::string how = "; " + joliet_readers() + " see it cut";
                const size_t dot = n.rfind('.');
                if (dot != std::string::npos && dot > 0 && n.size() - dot <= 8 &&
                    cut.find(mapped.substr(mapped.rfind('.'))) == std::string::npos)
                    how = "; " + joliet_readers() + " see it cut, without its extension " +
                          n.substr(dot);
                if (splits_a_character(mapped, joliet_max)) how += ", a character split in two";
                rule({false, r + ": name longer than the " + std::to_string(joliet_max) +
                                 " characters Joliet keeps" + how});
            }
            joliet_names[cut].push_back(r);
            entry(dirfd(d), n, r);
        }
        for (const auto &c : joliet_names)
            if (c.second.size() > 1) {
                std::string all;
                for (const std::string &r : c.second)
                    all += (all.empty() ? "" : ", ") + r;
                rule({true, std::string("names collide as ") +
                                (udf ? "Joliet and UDF write" : "Joliet writes") + " them (\"" +
                                c.first +
                                "\"; * : ; ? \\ and control characters become _, "
                                "names are cut to " +
                                std::to_string(joliet_max) +
                                " characters): one is lost for those readers: " + all});
            }
    }

    std::string joliet_readers() const { return udf ? "Joliet and UDF readers" : "Joliet readers"; }

    void rule(Finding f) {
        by_rule.insert(out.size());
        out.push_back(std::move(f));
    }

    void entry(int dir_fd, const std::string &name, const std::string &r) {
        const char *p = name.c_str();
        struct stat l, st;
        if (refused.count(r) || fstatat(dir_fd, p, &l, AT_SYMLINK_NOFOLLOW) != 0) {
            data_known = false;
            return;
        }
        if (S_ISLNK(l.st_mode)) {
            char target[4096];
            ssize_t n = readlinkat(dir_fd, p, target, sizeof target - 1);
            target[n > 0 ? n : 0] = '\0';
            if (fstatat(dir_fd, p, &st, 0) != 0) {
                data_known = false;
                out.push_back(
                    {true, r + ": source " + target + " is gone; the file would be skipped"});
                return;
            }
            if (faccessat(dir_fd, p, R_OK, 0) != 0) {
                data_known = false;
                out.push_back({true, r + ": source " + target + " cannot be read"});
                return;
            }
            // The link is made when the source is mirrored: a source changed since
            // then is not the file that was selected. Whole seconds: a link restored
            // from the archive keeps no finer time.
            if (!S_ISDIR(st.st_mode) && st.st_mtime > l.st_mtime)
                out.push_back({true, r + ": source " + target +
                                         " changed since it was selected; if the new content is "
                                         "meant: " +
                                         step(Step::AddReplace)});
        } else {
            st = l;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!S_ISREG(st.st_mode))
                data_known = false;
            else if (files_seen.insert({st.st_dev, st.st_ino}).second)
                data_sectors += (static_cast<uint64_t>(st.st_size) + 2047) / 2048;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!S_ISLNK(l.st_mode))
                dir(openat(dir_fd, p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), r);
            return;
        }
        if (static_cast<uint64_t>(st.st_size) >= k4GiB) {
            if (limited_size_allowed)
                out.push_back({false, r + ": 4 GiB or more; ISO 9660, Joliet and Rock Ridge "
                                          "readers see its size modulo 4 GiB, UDF readers see "
                                          "it whole"});
            else
                out.push_back({true, r + ": 4 GiB or more; genisoimage refuses it without "
                                         "-allow-limited-size"});
        }
    }
};

} // namespace

namespace {

// What the launch's walk refuses, in words: the build refuses the profile until
// it is mended.
std::string refusal_text(const isoprofile::RefusedEntry &e, const IsoImgInfo &info) {
    using isoprofile::Refusal;
    const std::string what = e.path.empty() ? "the staging tree" : e.path;
    const std::string source = "source " + e.target;
    const std::string again =
        "; select it again (" + step(Step::AddReplace) + ")" +
        (e.path.empty() ? "" : " or take it out (" + remove_step(&info, e.path) + ")");
    switch (e.why) {
    case Refusal::Unreadable:
        return what + ": cannot be read; the build refuses the profile";
    case Refusal::NotFileOrLink:
        return what + ": neither a folder, a file nor a link; the build refuses it";
    case Refusal::NotCanonical:
        return what + ": a link to " + e.target +
               ", which is not a plain absolute path; the build refuses it" + again;
    case Refusal::OffTheVolumes:
        return what + ": a link to " + e.target +
               ", which is not on a data volume; the build refuses it" + again;
    case Refusal::ThroughALink:
        return what + ": " + source +
               " is reached through a folder that is gone or is now a link; the build "
               "refuses it" +
               again;
    case Refusal::TargetGone:
        return what + ": " + source + " is gone; the build refuses it" + again;
    case Refusal::TargetFolder:
        return what + ": " + source + " is now a folder; the build refuses it" + again;
    case Refusal::TargetLink:
        return what + ": " + source + " is now a link; the build refuses it" + again;
    case Refusal::TargetNotAFile:
        return what + ": " + source + " is not a regular file; the build refuses it" + again;
    }
    return what + ": the build refuses it";
}

// Names genisoimage refuses when it writes them (a Joliet conversion that fails
// aborts the build; its dry run does not write names, so does not show it):
// genisoimage writes the names of the selection with empty files, to /dev/null,
// in a private folder that is removed afterwards.
void names_genisoimage_refuses(const IsoImgInfo &info, const std::string &root,
                               const std::string &why_not_probed, std::vector<Finding> &out) {
    char *opts = LIB_Get_Iso_Image_Option(&info, ISOPROFILE_OPTIONS_BUILD, nullptr);
    const std::string options = opts ? opts : "";
    free(opts);
    if (options.empty()) return;
    ScratchFolder folder(info, ScratchUse::Check);
    if (!folder.made()) {
        if (why_not_probed.empty()) // else said already
            out.push_back({false, "names genisoimage cannot write for Joliet readers were not "
                                  "looked for: no folder could be made for the trial, neither "
                                  "in the profile nor in /tmp"});
        return;
    }
    const std::string shadow = folder.path() + "/t";
    std::vector<std::string> paths;
    std::set<std::string> folders;
    if (mkdir(shadow.c_str(), 0700) != 0 || !shadow_tree(root, shadow, {}, paths, folders)) {
        out.push_back({false, "names genisoimage cannot write for Joliet readers were not looked "
                              "for: the selection's names could not be copied for the trial (" +
                                  folder.path() + " is full or not writable)"});
        return;
    }
    for (const std::string &name :
         genisoimage_trial(folder.path(), options, "/dev/null").bad_names) {
        if (!isoprofile::valid_utf8(name)) continue; // said already, with its path
        out.push_back({true, name + ": genisoimage cannot write this name for Joliet "
                                    "readers and aborts the build; rename it"});
    }
}

} // namespace

std::vector<Finding> check_staging_tree(const IsoImgInfo &info, const IsoImgConf &opt) {
    Checker c{opt,
              {},
              joliet_limit(opt),
              option_on(opt, ImageOption::LimitedSize),
              strstr(opt.jolietCharset, "UTF-8") != nullptr,
              image_has_udf(opt)};
    std::string root = std::string(info.profilePath) + "/" + info.isoImgName;
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        c.out.push_back({true, "the profile has no staging tree (restore it with: " +
                                   step(Step::Revert) + ")"});
        return c.out;
    }
    if (selection_empty(info)) {
        c.out.push_back({true, "nothing selected: add folders or files first"});
        return c.out;
    }
    if (!udf_kept_warning(opt).empty()) c.out.push_back({false, udf_kept_warning(opt)});
    if (!option_on(opt, ImageOption::FollowLinks))
        c.out.push_back({true, "the profile does not follow links (" +
                                   setting(Setting::FollowLinksOff) +
                                   "): its image would hold the staging tree's links, not the "
                                   "files"});
    // Beside the names' probe (which copies names only and follows no link): the
    // launch's own walk, then check's own walk of the staging tree. What the
    // launch refuses is said as such, and nothing follows a link it refuses.
    // The image against the disc size class: the probe's image holds every
    // directory record genisoimage writes for the tree, so with the data of the
    // files it links to it makes the dry run's figure; where it cannot stand in
    // (links not followed, a source that cannot be read, a name genisoimage
    // refuses), the dry run itself, begun as soon as that is known. Its command
    // is made here: the library is called from this thread only.
    DryRun dry_run(info, false);
    std::vector<isoprofile::RefusedEntry> refused;
    bool confined = false;
    Checker walked{opt, {}, c.joliet_max, c.limited_size_allowed, c.utf8_names, c.udf};
    std::exception_ptr walk_failed;
    auto walk = [&] {
        try {
            // In a few threads; a tree it refuses is walked again to list what it refuses.
            confined = walk_staging_tree_in_threads(root, nullptr).confined;
            if (!confined) isoprofile::walk_staging_tree(root, &refused);
            for (const isoprofile::RefusedEntry &e : refused)
                walked.refused.insert(e.path);
            walked.dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), "");
            if (!option_on(opt, ImageOption::FollowLinks) || !walked.data_known)
                dry_run.start(confined);
        } catch (...) {
            walk_failed = std::current_exception();
        }
    };
    std::thread beside;
    try {
        beside = std::thread(walk);
    } catch (const std::system_error &) {
        walk(); // no thread to be had: one after the other
    }
    std::vector<Finding> probed;
    std::string why_not_probed;
    bool names_probed = false;
    uint64_t probe_sectors = 0;
    try {
        names_probed = probe_findings(info, opt, probed, &why_not_probed, &probe_sectors);
    } catch (...) {
        if (beside.joinable()) beside.join();
        throw;
    }
    if (beside.joinable()) beside.join();
    if (walk_failed) std::rethrow_exception(walk_failed);
    for (const isoprofile::RefusedEntry &e : refused)
        c.out.push_back({true, refusal_text(e, info)});
    c.out.insert(c.out.end(), probed.begin(), probed.end());
    for (size_t i = 0; i < walked.out.size(); ++i)
        if (!names_probed || !walked.by_rule.count(i)) c.out.push_back(walked.out[i]);
    c.deepest = walked.deepest;
    if (!confined) {
        c.out.push_back({false, "the image's size was not checked: genisoimage would follow "
                                "the entries above; run the check again once they are mended"});
    }
    if (!names_probed) {
        if (c.utf8_names && confined) names_genisoimage_refuses(info, root, why_not_probed, c.out);
        if (!why_not_probed.empty())
            c.out.push_back({false, "names checked by rule only: " + why_not_probed});
    }
    // The staging tree's root is the image's root: folders of its 8th level down.
    if (!option_on(opt, ImageOption::RockRidge) && c.deepest > 8)
        c.out.push_back({false, "folders deeper than 8 levels, and no Rock Ridge: every reader "
                                "finds them moved to the folder rr_moved at the image's root"});
    if (!confined) return c.out;
    uint64_t image_kb = 0;
    if (option_on(opt, ImageOption::FollowLinks) && walked.data_known && probe_sectors > 0) {
        // Sectors of 2048 bytes in units of 1000 bytes, as the dry run's figure.
        image_kb = ((probe_sectors + walked.data_sectors) << 11) / 1000;
    } else {
        dry_run.start(confined);
        image_kb = dry_run.kilobytes();
    }
    const uint64_t limit_kb = size_class_kb(size_class_of(opt.lmtSize));
    if (image_kb > limit_kb) {
        const SizesApart f = human_bytes_apart(bytes_of_kb(image_kb), bytes_of_kb(limit_kb));
        c.out.push_back({true, "the image (" + f.first +
                                   ") is larger than the profile's disc size class (" +
                                   size_class_word(opt.lmtSize) + ", " + f.second +
                                   "): it does not fit the disc; split it into discs (" +
                                   step(Step::Split, &info) + ")"});
    }
    return c.out;
}

} // namespace frontend
