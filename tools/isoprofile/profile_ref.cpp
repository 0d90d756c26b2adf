// SPDX-License-Identifier: MIT
#include "profile_ref.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/statvfs.h>

namespace cli {

// Resolves what the user typed to one catalogue entry and turns the library's raw values into
// words and figures for display. find_profile scans the catalogue into a local list, looks the
// reference up in it and returns the entry by value, before the list's destructor frees it. A
// reference that matches no profile, or more than one, ends in a thrown Failure. The remaining
// functions share no state and can be called in any order.
IsoImgInfo find_profile(const std::string &ref) {
    Catalogue cat;
    return cat[cat.find(ref)];
}

int Catalogue::find(const std::string &ref) const {
    std::vector<int> hits;
    for (int i = 0; i < count_; ++i) {
        const IsoImgInfo &p = *items_[i];
        // One profile counts once however many of its names match. A trailing slash is accepted:
        // "/a/b/" finds the directory "/a/b", while a lone "/" is not cut to an empty string.
        if (ref == p.displayName || ref == p.isoImgName || ref == p.profilePath ||
            ref == std::to_string(p.profileId) ||
            (ref.size() > 1 && ref.back() == '/' && ref.substr(0, ref.size() - 1) == p.profilePath))
            hits.push_back(i);
    }
    if (hits.empty())
        throw Failure{kNoSuchProfile, "no profile named \"" + ref + "\" (see: isoprofile list)"};
    if (hits.size() > 1)
        throw Failure{kNoSuchProfile, "\"" + ref + "\" names " + std::to_string(hits.size()) +
                                          " profiles; give its id or directory"};
    return hits[0];
}

Options read_options(const IsoImgInfo &info) {
    Options o;
    IsoImgConf *pc = &o.conf;
    if (LIB_Get_Iso_image_Conf(&pc, &info) < 0) return o;
    o.ok = true;
    if (o.conf.pIsoImgFilePath) o.destination = o.conf.pIsoImgFilePath;
    // The path was copied into destination above; clearing the pointer keeps copies of Options
    // from carrying a freed address.
    free(o.conf.pIsoImgFilePath);
    o.conf.pIsoImgFilePath = nullptr;
    return o;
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

std::string human_kb(uint64_t kb) {
    char buf[64];
    if (kb >= 1000000)
        snprintf(buf, sizeof buf, "%.1f GB", kb / 1e6);
    else if (kb >= 1000)
        snprintf(buf, sizeof buf, "%.1f MB", kb / 1e3);
    else
        snprintf(buf, sizeof buf, "%llu kB", static_cast<unsigned long long>(kb));
    return buf;
}

uint64_t free_kb(const std::string &path) {
    struct statvfs v;
    if (statvfs(path.c_str(), &v) != 0) return 0;
    // The cast makes the product 64-bit even where the fields are narrower.
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize / 1024;
}

std::string mount_of(const std::string &path) {
    const std::string root = "/mnt/HD/";
    if (path.compare(0, root.size(), root) != 0) return path;
    size_t end = path.find('/', root.size());
    // "/mnt/HD/x/y" gives "/mnt/HD/x"; without a further slash the whole path is returned.
    return path.substr(0, end);
}

} // namespace cli
