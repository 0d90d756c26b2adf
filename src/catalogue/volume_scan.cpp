// SPDX-License-Identifier: MIT
// The catalogue: this appliance's profiles on every volume, newest first.
#include "../core/boundary.hpp"
#include "../core/owners.hpp"
#include "../profile/profile_internal.hpp"
#include "../shared/catalogue_rules.hpp"
#include "../shared/volumes.hpp"
#include "isoplatform.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

using namespace isoprofile;

namespace {

// The list grows by this many pointers at a time.
constexpr int kGrowth = 10;

} // namespace

// Counting starts at 0, so *list must come in as null or as a heap block whose records are already
// freed; rescan() in maintenance.cpp frees the old list first for this reason.
extern "C" int LIB_Scan_Iso_Image_Profile_List(IsoImgInfo ***list) {
    if (!list) return 0;
    return guarded(0, [&] {
        int count = 0;
        DIR *volumes = opendir(kVolumesRoot);
        if (!volumes) {
            perror("opendir");
            return 0;
        }
        while (struct dirent *e = readdir(volumes)) {
            if (!is_volume_name(e->d_name)) continue;
            char folder[1024] = {0};
            snprintf(folder, sizeof folder, "%s/%s/%s", kVolumesRoot, e->d_name, kProfileRoot);
            // The result is ignored on purpose of the loop: a volume without a profile folder adds
            // nothing, and the scan goes on with the next.
            LIB_Scan_Volume_Iso_Image_Profile_List(folder, &count, list);
        }
        if (closedir(volumes) != 0) perror("closedir");
        // With no profile found *list may still be null, so it is not sorted.
        if (count > 0)
            qsort(*list, static_cast<size_t>(count), sizeof **list, LIB_Sort_Iso_Image_Entry);
        return count;
    });
}

// Appends to the list and raises *count, so one list can collect several folders. After a result
// of -1 the entries listed so far remain valid and counted.
extern "C" int LIB_Scan_Volume_Iso_Image_Profile_List(const char *folder, int *count,
                                                      IsoImgInfo ***list) {
    if (!folder || !count || !list || *count < 0) return -1;
    DIR *dir = opendir(folder);
    if (!dir) {
        perror("opendir");
        return -1;
    }
    // The returns and breaks inside leave only this block, so the directory is still closed below.
    guarded_void([&] {
        HeapText mac(LIB_Get_Strdup_Mac_Address(files::kMacInterface, ""));
        if (!mac || strlen(mac.get()) < kMacLength) return; // no profile can be recognised
        const size_t folder_len = strlen(folder);
        while (struct dirent *e = readdir(dir)) {
            if (!parse_profile_dir_name(e->d_name, mac.get()).ours) continue;
            // A path cut to the field would name another directory.
            if (folder_len + 1 + strlen(e->d_name) >= sizeof(IsoImgInfo::profilePath)) continue;
            // The capacity is not stored but follows from the count: at 0, 10, 20 and so on the
            // array is full and gets ten more slots, for example 20 at a count of 10. The list
            // must therefore have been grown by this function and be passed with its matching
            // count.
            if (*count % kGrowth == 0) {
                void *grown =
                    realloc(*list, sizeof(IsoImgInfo *) * static_cast<size_t>(*count + kGrowth));
                // A failed realloc leaves the old block intact, so the list stays usable with what
                // it holds.
                if (!grown) {
                    perror("realloc");
                    break;
                }
                *list = static_cast<IsoImgInfo **>(grown);
                for (int i = *count; i < *count + kGrowth; ++i)
                    (*list)[i] = nullptr;
            }
            // Owned here until it is listed, also when the reading throws.
            std::unique_ptr<IsoImgInfo, FreeDeleter> rec(
                static_cast<IsoImgInfo *>(LIB_Velto_Malloc(sizeof(IsoImgInfo))));
            if (!rec) break;
            ConfigRead cfg;
            // A rejected candidate is freed by rec and leaves the count as it was.
            if (!read_candidate(folder, e->d_name, e->d_type, *rec, cfg)) continue;
            (*list)[*count] = rec.release();
            // Raised only after the slot is filled, so the count does not cover an empty one.
            ++*count;
        }
    });
    if (closedir(dir) != 0) {
        perror("closedir");
        return -1;
    }
    return 0;
}

// qsort passes the addresses of array slots, hence the double pointer. The larger profileId sorts
// first: 20240201 comes before 20240131.
extern "C" int LIB_Sort_Iso_Image_Entry(const void *a, const void *b) {
    const IsoImgInfo *x = *static_cast<IsoImgInfo *const *>(a);
    const IsoImgInfo *y = *static_cast<IsoImgInfo *const *>(b);
    if (x->profileId < y->profileId) return 1;
    if (x->profileId > y->profileId) return -1;
    return 0;
}

// Leaves *count at 0 and *list null, the state a new scan starts from. Slots that are already null
// do no harm, since free accepts null.
extern "C" void LIB_Free_IsoImgInfo(IsoImgInfo ***list, int *count) {
    if (!list) return;
    if (count && *list) {
        while (*count > 0) {
            --*count;
            free((*list)[*count]);
        }
    }
    free(*list);
    *list = nullptr;
}
