// SPDX-License-Identifier: MIT
// Subcommands that make and change profiles: create, copy, add, save, revert,
// delete.
#include "commands.hpp"
#include "operations.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "words.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

using isoprofile::files::files_of;

// "6,492 files, 123.7 MiB" (a count of one is "1 file").
std::string files_text(const Selection &sel) {
    // Below 1024 the size is the exact byte count, from 1024 on human_bytes shortens it: one file
    // of 512 bytes gives "1 file, 512 B".
    return grouped(sel.files) + (sel.files == 1 ? " file, " : " files, ") +
           (sel.bytes < 1024 ? std::to_string(sel.bytes) + " B" : human_bytes(sel.bytes));
}

// What the sources put into the selection: the entries of their names at its root.
std::string added_text(const IsoImgInfo &info, const std::vector<std::string> &sources) {
    Selection all;
    for (const std::string &s : sources) {
        std::string name = s;
        // Trailing slashes go first, or the cut after the last slash would leave nothing:
        // "/data/photos/" becomes "/data/photos" and then "photos". The size check stops a lone
        // "/" from being emptied. A name without a slash stays whole, since npos + 1 is 0.
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
        name = name.substr(name.rfind('/') + 1);
        try {
            // Read back from the selection rather than from the source, so the totals give what is
            // in the profile now. A Failure for one name skips that name and the sum goes on.
            const Selection one = read_selection(info, name);
            all.files += one.files;
            all.bytes += one.bytes;
        } catch (const Failure &) { // nothing of it was added
        }
    }
    // The number of sources is the number given on the command line, including any that put
    // nothing into the selection.
    return std::to_string(sources.size()) + (sources.size() == 1 ? " source: " : " sources: ") +
           files_text(all);
}

// Prints a new profile, after its warnings.
int report_created(const Created &made, bool json) {
    for (const std::string &w : made.warnings)
        warn(w);
    const IsoImgInfo &info = made.info;
    // JSON is printed even under quiet, because it was asked for; quiet drops just the
    // tab-separated line.
    if (json) {
        std::cout << profile_json(Profile(info)).dump(2) << "\n";
    } else if (!output().quiet) {
        std::cout << visible(info.displayName) << "\t" << info.profileId << "\t"
                  << visible(info.profilePath) << "\n";
    }
    return kOk;
}

} // namespace

int create(const CreateOptions &o) {
    // Checked before create_profile is called, so a command without a destination ends as a usage
    // error with no profile begun.
    if (!o.dest_given) throw Failure{kUsage, "create needs --dest FOLDER"};
    return report_created(create_profile(o, nullptr, nullptr, o.dest), o.json);
}

// The source is opened first, so a reference that open_profile refuses ends the command before
// copy_profile runs.
int copy(const std::string &source_ref, const CreateOptions &o) {
    return report_created(copy_profile(open_profile(source_ref), o), o.json);
}

int add(const AddOptions &o) {
    // Resolved first: mirroring moves the process into the staging tree.
    std::vector<std::string> sources;
    for (const std::string &s : o.sources)
        sources.push_back(absolute(s));
    const Profile profile = open_profile(o.profile);
    const IsoImgInfo &info = profile.info();
    std::vector<std::string> left_out, changed, litter, replaced;
    // Both vectors have the same order and length, so index i pairs the absolute path with the
    // text the user typed. The reports are pooled over the sources, which makes the limit of 20
    // warnings count per kind and not per source: two sources with 15 replaced entries each name
    // 20 and report 30.
    for (size_t i = 0; i < sources.size(); ++i) {
        AddReport r = add_source(profile, sources[i], o.sources[i], o.replace, o.keep_all);
        replaced.insert(replaced.end(), r.replaced.begin(), r.replaced.end());
        left_out.insert(left_out.end(), r.left_out.begin(), r.left_out.end());
        changed.insert(changed.end(), r.changed.begin(), r.changed.end());
        litter.insert(litter.end(), r.litter.begin(), r.litter.end());
    }
    // The first 20 of each kind named, and how many there were.
    auto say = [](const std::vector<std::string> &lines, const std::string &what) {
        // With 25 lines, 20 are printed, followed by "25 entries replaced in all, the first 20
        // named"; with exactly 20 there is no closing line.
        for (size_t i = 0; i < lines.size() && i < 20; ++i)
            warn(lines[i]);
        if (lines.size() > 20)
            warn(std::to_string(lines.size()) + " " + what + " in all, the first 20 named");
    };
    say(replaced, "entries replaced");
    say(changed, "entries selected other than they are on the volume");
    say(left_out, "entries left out");
    // Litter arrives as bare names, so the reason and the way to keep it are appended here before
    // the shared printing.
    if (!litter.empty()) {
        std::vector<std::string> named;
        for (const std::string &l : litter)
            named.push_back(l + ": litter, left out (keep it with --keep-all)");
        say(named, "litter entries left out");
    }
    if (!output().quiet)
        std::cout << "added " << added_text(info, sources) << " (unsaved: isoprofile save "
                  << profile_ref(info) << ")\n";
    // Entries left out alone change the exit status. Replaced, changed and litter entries are
    // warned about and still end in kOk.
    return left_out.empty() ? kOk : kAddedWithOmissions;
}

namespace {

// A save or a restore of the selection, and what the selection holds after it.
int selection_step(const std::string &ref, void (*step)(const Profile &), const char *done) {
    // The profile is opened once and serves both the step and the reading after it. That reading
    // must follow the step, so that the figures describe the result; under quiet it is not made at
    // all. A Failure thrown by the step skips the message, so success is not reported for it.
    const Profile profile = open_profile(ref);
    const IsoImgInfo &info = profile.info();
    step(profile);
    if (!output().quiet)
        std::cout << done << " of " << visible(info.displayName) << ": "
                  << files_text(read_selection(info, "")) << "\n";
    return kOk;
}

} // namespace

int save(const std::string &ref) {
    return selection_step(ref, save_selection, "saved the selection");
}

int revert(const std::string &ref) {
    return selection_step(ref, revert_selection, "restored the saved selection");
}

int remove(const DeleteOptions &o) {
    // Scanned once for the whole command: the count, the index from find and the deletion all
    // refer to this one list, which its destructor frees on each way out, exceptions included.
    Catalogue cat;
    if (o.all) {
        if (!o.profile.empty()) throw Failure{kUsage, "delete takes a profile or --all, not both"};
        // Nothing to delete is a success, and it is settled before the question so that nobody is
        // asked to confirm deleting zero profiles.
        if (cat.count() == 0) {
            if (!output().quiet) std::cout << "no profiles to delete\n";
            return kOk;
        }
        if (!o.yes) {
            // Without a terminal on standard input the command refuses instead of reading an
            // answer out of a pipe; --yes is the way through for scripts.
            if (!isatty(STDIN_FILENO))
                throw Failure{kUsage, "delete --all deletes " + std::to_string(cat.count()) +
                                          " profiles; it asks first on a terminal, and "
                                          "needs --yes otherwise"};
            fprintf(error_stream(),
                    "Delete all %d profiles (their images stay; running builds are stopped)? "
                    "[y/N] ",
                    cat.count());
            // The prompt has no newline at its end, so it is flushed before the program waits for
            // the answer.
            fflush(error_stream());
            std::string answer;
            std::getline(std::cin, answer);
            // Anything but these three answers means no. End of input leaves the string empty and
            // so also deletes nothing.
            if (answer != "y" && answer != "Y" && answer != "yes")
                throw Failure{kFailed, "nothing deleted"};
        }
        // Taken before the catalogue is handed over for deletion, so the closing message gives the
        // number of profiles there were.
        const int n = cat.count();
        const int stopped = delete_all_profiles(cat);
        if (!output().quiet) {
            if (stopped) std::cout << "stopped " << stopped << " build(s), then ";
            std::cout << n << " profile(s) deleted\n";
        }
        return kOk;
    }
    if (o.profile.empty()) throw Failure{kUsage, "name a profile, or give --all"};
    const int index = cat.find(o.profile);
    // A copy, not a reference into the catalogue: the messages below still need the display name
    // after delete_profile has worked on that list.
    const IsoImgInfo info = cat[index];
    // The question is asked just for a profile whose build is running, because deleting it also
    // ends that build. A profile in another state is deleted without asking.
    if (read_status(Profile(info)).status == ISOPROFILE_STATUS_CREATING && !o.yes) {
        if (!isatty(STDIN_FILENO))
            throw Failure{kUsage, std::string(info.displayName) +
                                      " is building: deleting it stops the build first; it "
                                      "asks first on a terminal, and needs --yes otherwise"};
        fprintf(error_stream(), "%s is building. Stop the build and delete the profile? [y/N] ",
                visible(info.displayName).c_str());
        fflush(error_stream());
        std::string answer;
        std::getline(std::cin, answer);
        if (answer != "y" && answer != "Y" && answer != "yes")
            throw Failure{kFailed, "nothing deleted; the build goes on"};
    }
    // The result tells whether a build was stopped, and the message follows it rather than the
    // status read earlier, which may have changed while the question stood.
    const bool stopped = delete_profile(cat, index);
    if (!output().quiet)
        std::cout << (stopped ? "stopped the build of " + visible(info.displayName) +
                                    ", then deleted the profile (its images stay)"
                              : "deleted " + visible(info.displayName) + " (its images stay)")
                  << "\n";
    return kOk;
}

} // namespace cli
