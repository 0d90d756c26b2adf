// SPDX-License-Identifier: MIT
// Subcommands that make and change profiles: create, copy, add, save, revert,
// delete.
#include "commands.hpp"
#include "image/charsets.hpp"
#include "profile/profile_files.hpp"
#include "profile_ref.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace cli {

namespace {

using isoprofile::files::files_of;

int size_class(const std::string &word) {
    if (word == "cd") return ISOPROFILE_SIZE_CD;
    if (word == "dvd-dl") return ISOPROFILE_SIZE_DVD_DL;
    return ISOPROFILE_SIZE_DVD;
}

IsoImgConf options_of(const CreateOptions &a) {
    IsoImgConf c;
    memset(&c, 0, sizeof c);
    c.lmtSize = size_class(a.size);
    snprintf(c.rockRidge, sizeof c.rockRidge, "%s", a.no_rock_ridge ? "" : "-r");
    snprintf(c.link, sizeof c.link, "%s", a.no_follow ? "" : "-f");
    snprintf(c.udf, sizeof c.udf, "%s", a.no_udf ? "" : "-udf");
    snprintf(c.jolietLong, sizeof c.jolietLong, "%s", a.no_joliet_long ? "" : "-joliet-long");
    snprintf(c.allowLimitedSize, sizeof c.allowLimitedSize, "%s",
             a.no_limited_size ? "" : "-allow-limited-size");
    if (!a.no_charset) {
        if (!isoprofile::known_charset(a.charset))
            throw Failure{kUsage, "--charset " + a.charset +
                                      ": not a character set genisoimage knows (for example "
                                      "UTF-8, iso8859-1, cp437; see: iconv -l)"};
        std::string cs = "-jcharset " + a.charset;
        if (cs.size() >= sizeof c.jolietCharset)
            throw Failure{kUsage, "character set name too long"};
        snprintf(c.jolietCharset, sizeof c.jolietCharset, "%s", cs.c_str());
    }
    if (a.name.size() >= sizeof c.isoImgName)
        throw Failure{kUsage, "image name longer than 259 bytes"};
    snprintf(c.isoImgName, sizeof c.isoImgName, "%s", a.name.c_str());
    return c;
}

// Creates a profile (a copy of source when given) and prints it.
int create_from(const CreateOptions &a, const IsoImgInfo *source) {
    if (access(a.dest.c_str(), F_OK) != 0)
        throw Failure{kDestination, "destination folder " + a.dest + " does not exist"};
    IsoImgConf conf = options_of(a);
    conf.pIsoImgFilePath = strdup(a.dest.c_str());
    IsoImgConf *pc = &conf;
    IsoImgInfo info;
    memset(&info, 0, sizeof info);
    int rc = source ? LIB_Save_Load_Iso_Image_Config(&pc, source, &info)
                    : LIB_Save_Add_Iso_Image_Config(&pc, &info);
    free(conf.pIsoImgFilePath);
    if (rc == ISOPROFILE_ERR_NO_SPACE)
        throw Failure{kNoSpace, "not enough free space on " + mount_of(a.dest) + ": " +
                                    human_kb(free_kb(a.dest)) + " free, " +
                                    human_kb(LIB_ISO_Image_Num_2_Limit_Size(conf.lmtSize)) +
                                    " needed for a " + a.size + " image"};
    if (rc < 0)
        throw Failure{kDestination, "cannot create a profile named \"" + a.name + "\" for " +
                                        a.dest + " (the name must be one folder name)"};
    std::cout << info.displayName << "\t" << info.profileId << "\t" << info.profilePath << "\n";
    return kOk;
}

} // namespace

int create(const CreateOptions &o) {
    return create_from(o, nullptr);
}

int copy(const std::string &source_ref, const CreateOptions &o) {
    const IsoImgInfo source = find_profile(source_ref);
    return create_from(o, &source);
}

int add(const AddOptions &o) {
    const IsoImgInfo info = find_profile(o.profile);
    const std::string tree = files_of(info).staging_tree();
    for (const std::string &s : o.sources) {
        if (access(s.c_str(), F_OK) != 0)
            throw Failure{kMissing, "source " + s + " does not exist"};
        if (access(tree.c_str(), F_OK) != 0)
            throw Failure{kMissing,
                          "cannot add " + s + ": " + info.displayName +
                              " has no staging tree (restore it with: isoprofile revert)"};
        char *real = realpath(s.c_str(), nullptr);
        const std::string where = real ? real : s;
        free(real);
        if (where.rfind("/mnt/HD/", 0) != 0)
            throw Failure{kMissing, "cannot add " + s +
                                        ": only folders and files on the data volumes "
                                        "(/mnt/HD/...) can be selected"};
        if (LIB_Creat_ISO_Virtual_Path(s.c_str(), tree.c_str(),
                                       o.replace ? ISOPROFILE_MIRROR_REPLACE : 0) != 0)
            throw Failure{kFailed, "cannot add all of " + s + " to " + info.displayName +
                                       ": the staging tree's volume is full or not writable; the "
                                       "selection is incomplete (free room, then: isoprofile add "
                                       "--replace)"};
    }
    return kOk;
}

int save(const std::string &profile) {
    const IsoImgInfo info = find_profile(profile);
    if (LIB_Save_Iso_Image_Vpath(&info) != 0)
        throw Failure{kMissing, std::string(info.displayName) + " has no staging tree to save"};
    return kOk;
}

int revert(const std::string &profile) {
    const IsoImgInfo info = find_profile(profile);
    if (LIB_Save_Mdify_Iso_Image_Config(&info) == 0) return kOk;
    if (access(files_of(info).archive().c_str(), F_OK) != 0)
        throw Failure{kMissing, std::string(info.displayName) +
                                    " was never saved: nothing to restore, nothing changed"};
    throw Failure{kFailed, std::string(info.displayName) +
                               ": its saved selection cannot be read whole; the staging tree was "
                               "left as it was"};
}

int remove(const DeleteOptions &o) {
    Catalogue cat;
    if (o.all) {
        LIB_Del_ALL_Iso_Image_Profile_List(cat.items(), cat.count_ptr());
        return kOk;
    }
    if (o.profile.empty()) throw Failure{kUsage, "name a profile, or give --all"};
    LIB_Del_Iso_Image_Profile(cat.items(), cat.count_ptr(), cat.find(o.profile));
    return kOk;
}

} // namespace cli
