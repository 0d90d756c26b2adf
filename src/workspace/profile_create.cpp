// SPDX-License-Identifier: MIT
// Free-space check against a disc size class, creation of a profile directory,
// and the two saves of a new profile.
#include "../core/atomic_file.hpp"
#include "../core/boundary.hpp"
#include "../core/owners.hpp"
#include "../profile/profile_internal.hpp"
#include "../shared/volumes.hpp"
#include "../shell/remove_tree.hpp"
#include "../shell/shell_escape.hpp"
#include "isoplatform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

using namespace isoprofile;

namespace {

constexpr uint64_t kSizeClassLimitKB[3] = {650000, 4700000, 8500000};
constexpr const char kMakeDirs[] = "mkdir -p %s";
constexpr const char kMakeStagingTree[] = "mkdir -p %s/%s";

// A folder on a mounted volume, also once links are followed: a profile elsewhere
// would be listed by no scan and removed by no deletion.
bool destination_usable(const char *dest_folder) {
    HeapText real(LIB_Get_Strdup_Realpath(dest_folder));
    struct stat st;
    return real && on_mounted_volume(real.get()) && stat(real.get(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

// Whether a profile directory of this name (MAC and second) is on any volume but
// at except: a profile's id is its creation second, and one id names one profile
// across all volumes.
bool name_taken(const std::string &name, const std::string &except) {
    DirHandle volumes(opendir(kVolumesRoot));
    if (!volumes) return false;
    while (struct dirent *e = readdir(volumes.get())) {
        if (e->d_name[0] == '.') continue;
        const std::string dir =
            std::string(kVolumesRoot) + "/" + e->d_name + "/" + kProfileRoot + "/" + name;
        struct stat st;
        if (dir != except && lstat(dir.c_str(), &st) == 0) return true;
    }
    return false;
}

// What a creation takes back unless it succeeds. Once it writes the caller's
// handle, a failure zeroes it; once it has made the profile directory, a failure
// also removes the directory with everything in it, however the creation ends
// (a failed step, a failed allocation). Kept at the success return.
class MadeProfile {
  public:
    explicit MadeProfile(IsoImgInfo &info) : info_(info) {}
    ~MadeProfile() {
        if (made_ == Nothing) return;
        if (made_ == Directory) {
            try {
                remove_tree(field(info_.profilePath));
            } catch (...) {
            }
        }
        memset(&info_, 0, sizeof info_);
    }
    MadeProfile(const MadeProfile &) = delete;
    MadeProfile &operator=(const MadeProfile &) = delete;
    void handle_written() { made_ = Handle; }
    void directory_made() { made_ = Directory; }
    void keep() { made_ = Nothing; }

  private:
    IsoImgInfo &info_;
    enum { Nothing, Handle, Directory } made_ = Nothing;
};

// A copy of a record for the write callback, which stores the escaped
// destination in the record it is given: the caller's record stays the caller's.
struct StoredOptions {
    IsoImgConf conf;
    explicit StoredOptions(const IsoImgConf &r) : conf(r) {
        conf.pIsoImgFilePath = nullptr;
        if (r.pIsoImgFilePath && !(conf.pIsoImgFilePath = strdup(r.pIsoImgFilePath)))
            throw std::bad_alloc();
    }
    ~StoredOptions() { std::free(conf.pIsoImgFilePath); }
    StoredOptions(const StoredOptions &) = delete;
    StoredOptions &operator=(const StoredOptions &) = delete;
};

// The profile directory, its staging tree and its default configuration. A
// refusal before the profile root is made leaves info as it was.
int create_root(const char *dest_folder, const char *image_name, IsoImgInfo &info,
                MadeProfile &made) {
    // The name goes into the configuration file, which must be able to hold it, and
    // every file name made from it must fit a directory entry.
    if (!is_single_component(image_name) || strlen(image_name) > files::kLongestImageName ||
        !config_can_hold(image_name))
        return ISOPROFILE_ERR_DESTINATION;
    if (!destination_usable(dest_folder)) return ISOPROFILE_ERR_DESTINATION;
    char mount_point[260] = {0};
    LIB_Get_Mount_Point_From_Path(dest_folder, mount_point, sizeof mount_point, 0);
    HeapText mac(LIB_Get_Strdup_Mac_Address(files::kMacInterface, ""));
    if (!mac) return ISOPROFILE_ERR_DESTINATION;
    const std::string root = std::string(mount_point) + "/" + kProfileRoot;
    HeapText root_escaped = escaped(root.c_str());
    made.handle_written();
    if (!root_escaped || LIB_Velto_System(kMakeDirs, root_escaped.get()) != 0)
        return ISOPROFILE_ERR_DESTINATION;
    // The first second from now that no volume's profile has taken. The profile
    // directory itself is made without -p, so that of two creators in one second
    // on one volume only one gets it; on two volumes, one that finds the other's
    // after making its own gives it up. Either moves on to the next second.
    time_t t = time(nullptr);
    struct tm chosen;
    for (;;) {
        if (!gmtime_r(&t, &chosen)) return ISOPROFILE_ERR_DESTINATION;
        char stamp[64];
        strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &chosen);
        info.profileId = LIB_Velto_Strtoull(stamp);
        snprintf(info.profilePath, sizeof info.profilePath, "%s/%s/%s_%s", mount_point,
                 kProfileRoot, mac.get(), stamp);
        ++t;
        const std::string name = std::string(mac.get()) + "_" + stamp;
        if (name_taken(name, "")) continue;
        if (mkdir(info.profilePath, 0777) == 0) {
            made.directory_made(); // from here on, whatever fails takes it back
            if (!name_taken(name, info.profilePath)) break;
            rmdir(info.profilePath);
            made.handle_written();
            continue;
        }
        if (errno == EEXIST) continue;
        return ISOPROFILE_ERR_DESTINATION;
    }
    HeapText path = escaped(info.profilePath);
    HeapText name = escaped(image_name);
    if (!path || !name || LIB_Velto_System(kMakeStagingTree, path.get(), name.get()) != 0)
        return ISOPROFILE_ERR_DESTINATION;
    copy_cut(info.isoImgName, image_name);
    char date[16];
    strftime(date, sizeof date, "%Y%m%d", &chosen);
    format_display_name(info, image_name, date);
    // A profile without its configuration is listed by no scan and removed by no
    // refresh: the creation fails instead.
    if (!write_default_config(files::files_of(info).config().c_str()))
        return ISOPROFILE_ERR_DESTINATION;
    return 0;
}

} // namespace

extern "C" uint64_t LIB_ISO_Image_Num_2_Limit_Size(int size_class) {
    unsigned index = static_cast<unsigned>(size_class) - 1u;
    return index > 2 ? kSizeClassLimitKB[1] : kSizeClassLimitKB[index];
}

extern "C" int64_t LIB_Is_Enough_Partition_Size1(const char *path, int size_class) {
    uint64_t free_kib = 0;
    const uint64_t limit = LIB_ISO_Image_Num_2_Limit_Size(size_class);
    if (path) LIB_Get_KB_Partition_Size(path, nullptr, nullptr, &free_kib);
    if (free_kib < limit) return ISOPROFILE_ERR_NO_SPACE;
    return static_cast<int64_t>(limit);
}

extern "C" int LIB_Creat_ISO_Root(const char *dest_folder, const char *image_name,
                                  IsoImgInfo *info) {
    if (!dest_folder || !image_name || !info) return ISOPROFILE_ERR_DESTINATION;
    return guarded(ISOPROFILE_ERR_DESTINATION, [&] {
        MadeProfile made(*info);
        const int rc = create_root(dest_folder, image_name, *info, made);
        if (rc == 0) made.keep();
        return rc;
    });
}

namespace {

// Steps shared by both saves: space check, creation, options stored.
int save_new_profile(IsoImgConf &r, IsoImgInfo *info) {
    // Options the configuration file could not hold are refused before anything is made.
    for (const std::string &t :
         {field(r.rockRidge), field(r.link), field(r.udf), field(r.jolietLong),
          field(r.allowLimitedSize), field(r.jolietCharset)})
        if (!config_can_hold(t.c_str())) return ISOPROFILE_ERR_DESTINATION;
    if (r.pIsoImgFilePath &&
        (!config_can_hold(r.pIsoImgFilePath) || !destination_usable(r.pIsoImgFilePath)))
        return ISOPROFILE_ERR_DESTINATION;
    if (LIB_Is_Enough_Partition_Size1(r.pIsoImgFilePath, r.lmtSize) < 0)
        return ISOPROFILE_ERR_NO_SPACE;
    MadeProfile made(*info);
    const int rc = create_root(r.pIsoImgFilePath, field(r.isoImgName).c_str(), *info, made);
    if (rc < 0) return rc;
    LIB_Get_Mount_Point_From_Path(r.pIsoImgFilePath, r.mntPoint, sizeof r.mntPoint, 0);
    // A profile whose options could not be stored would build with the defaults
    // into no destination: it is taken back and the save fails.
    StoredOptions stored(r);
    IsoImgConf *copy_of_r = &stored.conf;
    const int written = edit_beside(files::files_of(*info).config(), [&](const char *copy) {
        return LIB_Xml_Edit_Node_Content(copy, kItemPath, LIB_Write_Content_Iso_Image_Conf,
                                         &copy_of_r);
    });
    if (written < 0) return ISOPROFILE_ERR_DESTINATION;
    made.keep();
    return 0;
}

// The new profile, then the source's saved selection restored into it.
int save_copy(IsoImgConf &r, const IsoImgInfo &source, IsoImgInfo *info) {
    const int rc = save_new_profile(r, info);
    if (rc < 0) return rc;
    LIB_Load_Iso_Image_Vpath(&source, info);
    return 0;
}

} // namespace

extern "C" int LIB_Save_Add_Iso_Image_Config(IsoImgConf **conf, IsoImgInfo *info) {
    if (!conf || !*conf || !info) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_DESTINATION, [&] { return save_new_profile(**conf, info); });
}

extern "C" int LIB_Save_Load_Iso_Image_Config(IsoImgConf **conf, const IsoImgInfo *source,
                                              IsoImgInfo *info) {
    if (!conf || !*conf || !info || !source) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_DESTINATION, [&] { return save_copy(**conf, *source, info); });
}
