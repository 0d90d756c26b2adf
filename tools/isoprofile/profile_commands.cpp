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
#include <dirent.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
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

// The destination as an absolute, resolved folder on a data volume; refused
// before the library is called, with the reason.
std::string checked_destination(const std::string &given) {
    const std::string dest = absolute(given);
    struct stat st;
    if (stat(dest.c_str(), &st) != 0)
        throw Failure{kDestination, "destination folder " + given + " does not exist"};
    if (!S_ISDIR(st.st_mode))
        throw Failure{kDestination, "destination " + given + " is not a folder"};
    char *real = realpath(dest.c_str(), nullptr);
    const std::string where = real ? real : dest;
    free(real);
    const std::string root = "/mnt/HD/";
    if (where.compare(0, root.size(), root) != 0 || where.size() == root.size())
        throw Failure{kDestination, "destination " + given + " (" + where +
                                        ") is not on a data volume: give a folder under "
                                        "/mnt/HD/<volume>/"};
    if (!valid_utf8(where))
        throw Failure{kDestination, "destination " + given +
                                        ": its name is not valid UTF-8, which the profile's "
                                        "configuration cannot hold; rename the folder"};
    if (access(where.c_str(), W_OK) != 0)
        throw Failure{kDestination, "no permission to write in " + where +
                                        " (run as a user who may, or choose another folder)"};
    return where;
}

// Another profile that makes an image of the same name: a warning, with the
// shared path when both write the same file.
void warn_same_image_name(const std::string &name, const std::string &dest,
                          const std::string &except_dir) {
    Catalogue cat;
    for (int i = 0; i < cat.count(); ++i) {
        const IsoImgInfo &p = cat[i];
        if (name != p.isoImgName || except_dir == p.profilePath) continue;
        const std::string other = read_options(p).destination;
        warn(std::string("profile ") + p.displayName + " also makes an image named " + name +
             ".iso" +
             (other == dest ? " in the same folder: each build replaces the other's" : ""));
    }
}

// Creates a profile (a copy of source when given) and prints it.
int create_from(const CreateOptions &a, const IsoImgInfo *source, const IsoImgConf *inherited,
                const std::string &dest_folder) {
    const std::string dest = checked_destination(dest_folder);
    if (!valid_utf8(a.name))
        throw Failure{kUsage, "the image name is not valid UTF-8, which the profile's "
                              "configuration cannot hold"};
    IsoImgConf conf = options_of(a);
    if (inherited) {
        // What the command line does not say comes from the source profile.
        const IsoImgConf &src = *inherited;
        if (!a.size_given) conf.lmtSize = src.lmtSize;
        auto keep = [](char *dst, size_t n, const char *from, bool turned_off) {
            snprintf(dst, n, "%s", turned_off ? "" : from);
        };
        keep(conf.rockRidge, sizeof conf.rockRidge, src.rockRidge, a.no_rock_ridge);
        keep(conf.link, sizeof conf.link, src.link, a.no_follow);
        keep(conf.udf, sizeof conf.udf, src.udf, a.no_udf);
        keep(conf.jolietLong, sizeof conf.jolietLong, src.jolietLong, a.no_joliet_long);
        keep(conf.allowLimitedSize, sizeof conf.allowLimitedSize, src.allowLimitedSize,
             a.no_limited_size);
        if (!a.charset_given)
            keep(conf.jolietCharset, sizeof conf.jolietCharset, src.jolietCharset, a.no_charset);
    }
    conf.pIsoImgFilePath = strdup(dest.c_str());
    IsoImgConf *pc = &conf;
    IsoImgInfo info;
    memset(&info, 0, sizeof info);
    int rc = source ? LIB_Save_Load_Iso_Image_Config(&pc, source, &info)
                    : LIB_Save_Add_Iso_Image_Config(&pc, &info);
    free(conf.pIsoImgFilePath);
    if (rc == ISOPROFILE_ERR_NO_SPACE)
        throw Failure{kNoSpace,
                      "not enough free space on " + mount_of(dest) + ": " +
                          human_bytes(free_bytes(dest)) + " free, " +
                          human_bytes(bytes_of_kb(LIB_ISO_Image_Num_2_Limit_Size(conf.lmtSize))) +
                          " needed for a " + size_class_word(conf.lmtSize) + " image"};
    if (rc < 0)
        throw Failure{kDestination, "cannot create a profile named \"" + a.name + "\" for " + dest +
                                        " (the name must be one folder name of at most "
                                        "245 bytes, and the volume writable)"};
    warn_same_image_name(a.name, dest, info.profilePath);
    if (source && access(files_of(info).staging_tree().c_str(), F_OK) == 0) {
        // The restore of the source's saved selection is not reported by the library.
        const std::string tree = files_of(info).staging_tree();
        DIR *d = opendir(tree.c_str());
        bool empty = true;
        while (struct dirent *e = d ? readdir(d) : nullptr)
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) empty = false;
        if (d) closedir(d);
        if (empty)
            warn(std::string(source->displayName) +
                 " has no saved selection to copy: the new profile starts empty");
    }
    if (a.json) {
        nlohmann::json j = {{"displayName", info.displayName},
                            {"name", info.isoImgName},
                            {"id", info.profileId},
                            {"directory", info.profilePath},
                            {"destination", dest},
                            {"sizeClass", size_class_word(conf.lmtSize)}};
        std::cout << j.dump(2) << "\n";
    } else if (!output().quiet) {
        std::cout << info.displayName << "\t" << info.profileId << "\t" << info.profilePath << "\n";
    }
    return kOk;
}

} // namespace

int create(const CreateOptions &o) {
    if (!o.dest_given) throw Failure{kUsage, "create needs --dest FOLDER"};
    return create_from(o, nullptr, nullptr, o.dest);
}

int copy(const std::string &source_ref, const CreateOptions &o) {
    const IsoImgInfo source = find_profile(source_ref);
    const Options src = read_options(source);
    if (!src.ok)
        throw Failure{kMissing, std::string(source.displayName) + ": configuration unreadable"};
    if (!o.dest_given && src.destination.empty())
        throw Failure{kUsage, std::string(source.displayName) +
                                  " has no destination folder to copy; give --dest FOLDER"};
    return create_from(o, &source, &src.conf, o.dest_given ? o.dest : src.destination);
}

int add(const AddOptions &o) {
    // Resolved first: mirroring moves the process into the staging tree.
    std::vector<std::string> sources;
    for (const std::string &s : o.sources)
        sources.push_back(absolute(s));
    const IsoImgInfo info = find_profile(o.profile);
    const std::string tree = files_of(info).staging_tree();
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string &s = sources[i], &given = o.sources[i];
        struct stat st;
        if (lstat(s.c_str(), &st) != 0 && stat(s.c_str(), &st) != 0)
            throw Failure{kMissing, "source " + given + " does not exist"};
        if (access(tree.c_str(), F_OK) != 0)
            throw Failure{kMissing,
                          "cannot add " + given + ": " + info.displayName +
                              " has no staging tree (restore it with: isoprofile revert " +
                              std::to_string(info.profileId) + ")"};
        char *real = realpath(s.c_str(), nullptr);
        const std::string where = real ? real : s;
        free(real);
        if (where.rfind("/mnt/HD/", 0) != 0)
            throw Failure{kMissing, "cannot add " + given +
                                        ": only folders and files on the data volumes "
                                        "(/mnt/HD/...) can be selected"};
        if (access(tree.c_str(), W_OK) != 0)
            throw Failure{kFailed, "cannot add " + given + ": no permission to change " +
                                       info.displayName + " (" + tree + "); run as its owner"};
        if (access(where.c_str(), R_OK) != 0)
            throw Failure{kFailed, "cannot add " + given + ": no permission to read it"};
        if (LIB_Creat_ISO_Virtual_Path(s.c_str(), tree.c_str(),
                                       o.replace ? ISOPROFILE_MIRROR_REPLACE : 0) != 0)
            throw Failure{kFailed, "cannot add all of " + given + " to " + info.displayName +
                                       ": the staging tree's volume is full or not writable, or "
                                       "a folder cannot be read; the selection is incomplete "
                                       "(free room, then: isoprofile add --replace)"};
    }
    return kOk;
}

int save(const std::string &profile) {
    const IsoImgInfo info = find_profile(profile);
    if (LIB_Save_Iso_Image_Vpath(&info) == 0) return kOk;
    if (access(files_of(info).staging_tree().c_str(), F_OK) != 0)
        throw Failure{kMissing, std::string(info.displayName) + " has no staging tree to save"};
    throw Failure{kFailed, std::string(info.displayName) +
                               ": the selection could not be saved (the volume is full or not "
                               "writable); the last saved selection is kept"};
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

namespace {

bool listed(const std::string &dir) {
    Catalogue cat;
    for (int i = 0; i < cat.count(); ++i)
        if (dir == cat[i].profilePath) return true;
    return false;
}

std::string why_not_removed(const std::string &dir) {
    const std::string parent = dir.substr(0, dir.rfind('/'));
    return access(parent.c_str(), W_OK) != 0
               ? "no permission to remove it (run as the owner or root)"
               : "it could not be removed";
}

} // namespace

int remove(const DeleteOptions &o) {
    Catalogue cat;
    if (o.all) {
        if (!o.profile.empty()) throw Failure{kUsage, "delete takes a profile or --all, not both"};
        if (cat.count() == 0) {
            if (!output().quiet) std::cout << "no profiles to delete\n";
            return kOk;
        }
        if (!o.yes) {
            if (!isatty(STDIN_FILENO))
                throw Failure{kUsage, "delete --all deletes " + std::to_string(cat.count()) +
                                          " profiles; it asks first on a terminal, and "
                                          "needs --yes otherwise"};
            fprintf(error_stream(), "Delete all %d profiles (their images stay)? [y/N] ",
                    cat.count());
            fflush(error_stream());
            std::string answer;
            std::getline(std::cin, answer);
            if (answer != "y" && answer != "Y" && answer != "yes")
                throw Failure{kFailed, "nothing deleted"};
        }
        std::vector<std::string> dirs;
        for (int i = 0; i < cat.count(); ++i)
            dirs.push_back(cat[i].profilePath);
        LIB_Del_ALL_Iso_Image_Profile_List(cat.items(), cat.count_ptr());
        std::string left;
        for (const std::string &d : dirs)
            if (listed(d)) left += "\n  " + d + ": " + why_not_removed(d);
        if (!left.empty()) throw Failure{kFailed, "some profiles were not deleted:" + left};
        if (!output().quiet) std::cout << dirs.size() << " profile(s) deleted\n";
        return kOk;
    }
    if (o.profile.empty()) throw Failure{kUsage, "name a profile, or give --all"};
    const int index = cat.find(o.profile);
    const std::string dir = cat[index].profilePath, name = cat[index].displayName;
    LIB_Del_Iso_Image_Profile(cat.items(), cat.count_ptr(), index);
    if (listed(dir))
        throw Failure{kFailed, "profile " + name + " was not deleted: " + why_not_removed(dir)};
    return kOk;
}

} // namespace cli
