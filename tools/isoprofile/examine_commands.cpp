// SPDX-License-Identifier: MIT
// Subcommands that look without changing anything: count, size, check, verify.
#include "commands.hpp"
#include "inspect.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "selection.hpp"

#include <fcntl.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace cli {

namespace {

int report(const std::vector<Finding> &findings, Exit status, const char *clean) {
    bool fatal = false;
    for (const Finding &f : findings) {
        std::cout << (f.fatal ? "error: " : "warning: ") << f.text << "\n";
        fatal = fatal || f.fatal;
    }
    if (findings.empty()) std::cout << clean << "\n";
    return fatal ? status : kOk;
}

} // namespace

int count(const std::string &given) {
    const std::string path = absolute(given);
    int n = 0;
    if (LIB_Get_Total_File_Num(path.c_str(), &n, LIB_Get_Total_File_Num_Filter1) != 0)
        throw Failure{kMissing, given + " cannot be counted (does it exist?)"};
    std::cout << n << "\n";
    return kOk;
}

int size(const std::string &given) {
    const std::string file = absolute(given);
    if (access(file.c_str(), F_OK) != 0 &&
        faccessat(AT_FDCWD, file.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0)
        throw Failure{kMissing, given + " does not exist"};
    std::cout << LIB_Get_File_Size(file.c_str()) << " KiB\n";
    return kOk;
}

int check(const CheckOptions &o) {
    const IsoImgInfo info = find_profile(o.profile);
    Options opts = read_options(info);
    if (!opts.ok)
        throw Failure{kMissing, std::string(info.displayName) + ": configuration unreadable"};
    const std::vector<Finding> findings = check_staging_tree(info, opts.conf);
    if (!o.json) return report(findings, kCheckFound, "nothing to report");
    std::cout << json_text(findings_json(findings)) << "\n";
    return any_fatal(findings) ? kCheckFound : kOk;
}

int verify(const VerifyOptions &o) {
    const IsoImgInfo info = find_profile(o.profile);
    Options opts = read_options(info);
    const std::string image = isoprofile::files::files_of(info).image_in(opts.destination);
    if (access(image.c_str(), R_OK) != 0) throw Failure{kMissing, "no image " + image};
    std::vector<std::string> notes;
    const std::vector<Finding> findings = verify_image(info, image, o.content, &notes);
    const int rc = report(findings, kVerifyFound, "the image holds the saved selection");
    if (!output().quiet)
        for (const std::string &n : notes)
            std::cout << "note: " << n << "\n";
    return rc;
}

} // namespace cli
