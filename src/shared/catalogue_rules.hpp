// SPDX-License-Identifier: MIT
// The catalogue's rules, shared by the library's scan and the front ends, which
// read the catalogue themselves so that each configuration file is parsed once:
// which volume entries hold profiles, which directory entries are this
// appliance's profiles, and one read of a configuration that yields the
// record, the options and the creation status together.
#pragma once

#include "isoplatform.h"
#include "isoprofile.h"
#include "profile_files.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

namespace isoprofile {

// Characters of the MAC text that begins a profile directory name.
inline constexpr size_t kMacLength = 12;

inline constexpr char kItemPath[] = "/isoimginfo/isoimgiteminfo/item";
inline constexpr char kStatusElement[] = "creatIsoImgstatus";

// "/mnt/HD/<entry>" is a volume whose profiles the catalogue lists.
inline bool is_volume_name(const char *name) {
    return strncmp(name, "HD_", 3) == 0 && strlen(name) == 5;
}

struct ProfileDirName {
    bool ours;     // the first 12 characters are this appliance's MAC text
    uint64_t id;   // the stamp's leading digits as a number
    char date[16]; // the stamp's first 8 characters (fewer when it is shorter)
};

// "<MAC>_<YYYYmmddHHMMSS>": the stamp is what follows the 13th character; the
// 13th is not examined.
inline ProfileDirName parse_profile_dir_name(const char *name, const char *mac) {
    ProfileDirName out{};
    out.ours = strncmp(name, mac, kMacLength) == 0;
    const char *stamp = strlen(name) > kMacLength + 1 ? name + kMacLength + 1 : "";
    out.id = LIB_Velto_Strtoull(stamp);
    strncpy(out.date, stamp, 8);
    return out;
}

// Base-10 conversion as strtol does it, clamped to the int32 range.
inline int32_t config_int32(const char *text) {
    if (!text) return 0;
    const long long v = strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// One parse of a profile's configuration file.
struct ConfigRead {
    // LIB_Get_Iso_image_Conf's result: negative when the record was not filled.
    int result = -1;
    // The option record as that read fills it; pIsoImgFilePath is always null
    // here, its text is destination (empty when the file names none).
    IsoImgConf conf{};
    std::string destination;
    // The creation status exactly as LIB_Get_Create_ISO_Img_Status reads it:
    // negative when the element is missing, its first 7 characters otherwise.
    int status = -1;
    bool ok() const { return result >= 0; }
};

// The callback of that one parse (for LIB_Xml_Edit_Node_Content on kItemPath).
inline int read_config_item(struct _xmlDoc *doc, int found, struct _xmlNode **node, void *user) {
    ConfigRead *r = static_cast<ConfigRead *>(user);
    IsoImgConf *pc = &r->conf;
    const int rc = LIB_Read_Content_Iso_Image_Conf(doc, found, node, &pc);
    char *dest = r->conf.pIsoImgFilePath;
    r->conf.pIsoImgFilePath = nullptr;
    try {
        if (dest) r->destination = dest;
    } catch (...) {
        free(dest);
        return -1;
    }
    free(dest);
    if (rc < 0) return rc;
    if (char *text = LIB_Xml_Get_Node_Content(doc, *node, kStatusElement, nullptr)) {
        char buf[8] = {0}; // the getter's buffer
        strncpy(buf, text, sizeof buf - 1);
        free(text);
        r->status = config_int32(buf);
    }
    return rc;
}

inline ConfigRead read_config(const std::string &config_file) {
    ConfigRead r;
    r.result = LIB_Xml_Edit_Node_Content(config_file.c_str(), kItemPath, read_config_item, &r);
    if (r.result < 0) r.status = r.result;
    return r;
}

// What an interrupted operation leaves in a profile directory (a restore's,
// a check's or a probe's folder, a launch's snapshot folder, the archive's part
// file): the prefix that names its kind (the whole name for the part file), or
// null for an entry that is no leftover. It is swept by leftover_rule.hpp's rule.
inline const char *leftover_prefix(const std::string &name, const files::ProfileFiles &f) {
    for (const char *prefix :
         {files::kRestorePrefix, files::kCheckPrefix, files::kProbePrefix, files::kSnapshotPrefix})
        if (name.compare(0, strlen(prefix), prefix) == 0) return prefix;
    return name == f.archive_part_name() ? files::kPartSuffix : nullptr;
}

// Fills rec (zero-filled by the caller) from the directory entry of folder and
// its configuration, read once into cfg; whether it is one of this volume's
// profiles: a real directory (a link there would make builds and removals act
// where it points) whose configuration records a mount point that begins the
// folder's path. The entry's name has been found to be ours.
// type: the entry's d_type from readdir, DT_UNKNOWN when not known.
inline bool read_candidate(const char *folder, const char *entry, unsigned char type,
                           IsoImgInfo &rec, ConfigRead &cfg) {
    // "<folder>/<entry>"; a path cut to the field would name another directory.
    const size_t flen = strlen(folder), elen = strlen(entry);
    if (flen + 1 + elen >= sizeof rec.profilePath) return false;
    memcpy(rec.profilePath, folder, flen);
    rec.profilePath[flen] = '/';
    memcpy(rec.profilePath + flen + 1, entry, elen + 1);
    if (type != DT_DIR) {
        struct stat st;
        if (type != DT_UNKNOWN || lstat(rec.profilePath, &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
    }
    cfg = read_config(files::files_of(rec).config());
    // An unreadable file gives no mount point.
    const char *mount_point = cfg.ok() ? cfg.conf.mntPoint : "";
    const size_t mlen = strnlen(mount_point, sizeof cfg.conf.mntPoint);
    if (mlen == 0 || strncmp(folder, mount_point, mlen) != 0) return false;
    const ProfileDirName parsed = parse_profile_dir_name(entry, "");
    rec.profileId = parsed.id;
    memcpy(rec.isoImgName, cfg.conf.isoImgName, sizeof rec.isoImgName);
    rec.isoImgName[sizeof rec.isoImgName - 1] = '\0';
    // "<isoImgName>(<date>)", cut to the field.
    const std::string display = std::string(rec.isoImgName) + "(" + parsed.date + ")";
    const size_t n = std::min(display.size(), sizeof rec.displayName - 1);
    memcpy(rec.displayName, display.data(), n);
    rec.displayName[n] = '\0';
    return true;
}

} // namespace isoprofile
