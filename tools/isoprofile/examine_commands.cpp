// SPDX-License-Identifier: MIT
// Subcommands that look without changing anything: count, size, check, verify.
#include "commands.hpp"
#include "image_view.hpp"
#include "inspect.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "selection.hpp"
#include "set_repair.hpp"
#include "sums_check.hpp"
#include "words.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

// The status given is returned only when some finding is fatal; warnings alone still end in kOk.
// The closing words in clean are printed only when there is no finding of either kind.
int report(const std::vector<Finding> &findings, Exit status, const char *clean) {
    bool fatal = false;
    for (const Finding &f : findings) {
        std::cout << (f.fatal ? "error: " : "warning: ") << visible(said(f.text)) << "\n";
        fatal = fatal || f.fatal;
    }
    if (findings.empty()) std::cout << clean << "\n";
    return fatal ? status : kOk;
}

} // namespace

// The library gets the absolute path, while messages repeat the path as the user typed it.
int count(const std::string &given) {
    const std::string path = absolute(given);
    int n = 0;
    if (LIB_Get_Total_File_Num(path.c_str(), &n, LIB_Get_Total_File_Num_Filter1) != 0)
        throw Failure{kMissing, given + " cannot be counted (does it exist?)"};
    std::cout << n << "\n";
    return kOk;
}

namespace {
// nftw passes its callback no pointer of the caller's, so the sum lives here. size() sets it to
// zero before a walk, and two walks must not run at once.
uint64_t g_folder_bytes = 0;
int add_file_size(const char *, const struct stat *st, int type, struct FTW *) {
    // FTW_F stands for anything that is not a folder or link, devices and pipes included; the mode
    // test keeps regular files only.
    if (type == FTW_F && S_ISREG(st->st_mode)) g_folder_bytes += static_cast<uint64_t>(st->st_size);
    // Zero tells nftw to go on; another value would end the walk and reach size() as a failure.
    return 0;
}
} // namespace

int size(const std::string &given) {
    const std::string file = absolute(given);
    // access follows links and so fails on a dangling one; the second test looks at the link
    // itself. Only a path that fails both is missing.
    if (access(file.c_str(), F_OK) != 0 &&
        faccessat(AT_FDCWD, file.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0)
        throw Failure{kMissing, given + " does not exist"};
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder: the files in it and below, links not followed, in KiB as the
        // library gives a file's size.
        g_folder_bytes = 0;
        // The slash makes a walk given a link to a folder start inside that folder, where FTW_PHYS
        // would otherwise see just the link. 32 is the most folders nftw holds open at once.
        if (nftw((file + "/").c_str(), add_file_size, 32, FTW_PHYS) != 0)
            throw Failure{kFailed, given + " cannot be read whole"};
        // The bytes are summed first and divided once, rounding down: two files of 600 bytes give
        // 1 KiB, one file of 1023 bytes gives 0.
        std::cout << g_folder_bytes / 1024 << " KiB\n";
        return kOk;
    }
    std::cout << LIB_Get_File_Size(file.c_str()) << " KiB\n";
    return kOk;
}

int check(const CheckOptions &o) {
    const IsoImgInfo info = find_profile(o.profile);
    Config opts = read_config(info);
    if (!opts.ok())
        throw Failure{kMissing, std::string(info.displayName) + ": configuration unreadable"};
    const std::vector<Finding> findings = check_staging_tree(info, opts.conf);
    // Text and JSON end with the same status: kCheckFound for a fatal finding, kOk for warnings or
    // none.
    if (!o.json) return report(findings, kCheckFound, "nothing to report");
    std::cout << json_text(said(findings_json(findings))) << "\n";
    return any_fatal(findings) ? kCheckFound : kOk;
}

int verify(const VerifyOptions &o) {
    if (!o.image.empty() || !o.disc.empty()) {
        // A copy anywhere: only the list inside it, no profile, no sources.
        const std::string copy = o.image.empty() ? o.disc : o.image;
        struct stat st;
        if (stat(copy.c_str(), &st) != 0) throw Failure{kMissing, "no " + copy};
        if (!o.image.empty() && S_ISDIR(st.st_mode))
            throw Failure{kUsage, copy + " is a folder: check a mounted disc with --disc"};
        if (!o.disc.empty() && !S_ISDIR(st.st_mode))
            throw Failure{kUsage, copy + " is not a folder: check an image file with --image"};
        // Asked before the SHA256SUMS check, because a disc of a recovery set is judged against
        // the list of its set.
        if (is_recovery_set_copy(copy)) return verify_set_copy(copy);
        const SumsCheck c =
            o.image.empty() ? check_folder_sums(copy, {}) : check_image_sums(copy, {});
        // No list means that nothing could be compared, so it ends as missing and not as a
        // difference found.
        if (!c.has_list)
            throw Failure{kMissing, copy + " holds no " + std::string(kChecksumListName) +
                                        " at its root: it was built without checksums"};
        return report(sums_findings(c, copy), kVerifyFound,
                      (std::to_string(c.files) + " files match their checksums").c_str());
    }
    if (o.profile.empty())
        throw Failure{kUsage, "verify: give PROFILE, --image FILE or --disc DIR"};
    const IsoImgInfo info = find_profile(o.profile);
    Config opts = read_config(info);
    const std::string image = isoprofile::files::files_of(info).image_in(opts.destination);
    if (access(image.c_str(), R_OK) != 0) throw Failure{kMissing, "no image " + image};
    std::vector<std::string> notes;
    bool has_list = false;
    std::vector<Finding> findings = verify_image(info, image, o.content, &notes, &has_list);
    // The checksum pass adds to the findings of verify_image, and runs only where file contents
    // can be read and that call saw a list in the image.
    if (ImageView::reads_contents() && has_list) {
        // An image that cannot be read is already a finding of the views.
        try {
            const SumsCheck c = check_image_sums(image, {});
            if (c.has_list) {
                for (const Finding &f : sums_findings(c, image))
                    findings.push_back(f);
                notes.push_back(std::to_string(c.files) + " files checked against the image's " +
                                kChecksumListName);
            }
        } catch (const Failure &f) {
            // A failure here becomes a note, so the findings already gathered are still reported
            // and decide the status.
            notes.push_back(std::string(kChecksumListName) + " not read: " + f.message);
        }
    }
    // Whether the build left its own list only chooses the closing words; the comparison is done
    // by now.
    const bool from_snapshot =
        access(isoprofile::files::files_of(info).built_list().c_str(), R_OK) == 0;
    // The status is kept while the notes are printed after the findings; notes never change it.
    const int rc = report(findings, kVerifyFound,
                          from_snapshot ? "the image holds the selection as its build took it"
                                        : "the image holds the saved selection");
    if (!output().quiet)
        for (const std::string &n : notes)
            std::cout << "note: " << visible(said(n)) << "\n";
    return rc;
}

} // namespace cli
