// SPDX-License-Identifier: MIT
// Every name a profile owns on disk, and the build marker, in one place: the
// library, the front ends and the tests build a profile's paths here. This
// layout is the front ends' second interface beside the public header.
//
//   /mnt/HD/<volume>/.systemfile/isodata/<MAC of egiga0>_<YYYYmmddHHMMSS>
//                                          a profile directory (profilePath)
//   <profilePath>/isoimgconf.xml           configuration
//   <profilePath>/<isoImgName>/            staging tree (folders and links)
//   <profilePath>/<isoImgName>.tar         archive of the staging tree
//   <profilePath>/<isoImgName>.tmp/        work directory of a build:
//       ctimg.sh, imgpercentage,           job script, progress log,
//       <isoImgName>.iso                   the image until it is moved,
//       stopped                            the front ends' note that the build was stopped
//       <isoImgName>/                      the build's snapshot of the staging tree, which
//                                          genisoimage reads (folders and links)
//       build.list                         each file of the snapshot: its source and identity
//   <profilePath>/<isoImgName>.built/      the snapshot the last built image was made from,
//   <profilePath>/<isoImgName>.built-list  and its list: what that image holds
//   <profilePath>/<isoImgName>.checksums-once  a request: the next build carries the list
//   <destination>/<isoImgName>.iso         the built image
//   /tmp/upisorootpath                     build marker: the profile directory
//   <volume folder>/.removed.<profile>     a profile being deleted
//   /mnt/HD/<volume>/.systemfile/isoprofile-names
//                                          the front ends' index of the profiles' names
//   <profilePath>/.restore.<pid>.XXXXXX    a restore's private extraction folder
//   <profilePath>/.check.<pid>.XXXXXX      a check's trial of the names
//   <profilePath>/.probe.<pid>.XXXXXX      a probe image of the selection's names
//   <profilePath>/.snapshot.XXXXXX         a launch's snapshot before its work directory
//   <profilePath>/.<isoImgName>.tar.part   an archive being written
//   <destination>/.<isoImgName>.iso.part   an image being placed
// The hidden names, and the work directory's image once no job runs, are leftovers
// once their operation has ended however it ended: the next operation on the
// profile and the refresh remove them (leftover_rule.hpp; <pid> is their maker's).
//   <profilePath>/<isoImgName>.discset     a split part's index of its set (linked
//                                          from the staging tree's root)
//   <profilePath>/<isoImgName>.checksums   the setting: every build carries the list
//   <profilePath>/<isoImgName>.sha256      the checksum list of builds before the
//                                          snapshot (linked from the staging tree's root)
//   <profilePath>/<isoImgName>.recovery    the setting: splits carry recovery data
//                                          of this level (recovery.hpp)
//   <profilePath>/<isoImgName>.par2/       a split part's share of its set's recovery
//                                          data (linked from the staging tree)
//
// Header-only, so that the front ends (which link the public interface only)
// use it too.
#pragma once

#include "isoprofile.h"

#include <cstring>
#include <string>

namespace isoprofile {
namespace files {

// A profile directory's name begins with the MAC address of this interface.
inline constexpr char kMacInterface[] = "egiga0";
inline constexpr char kConfigFile[] = "isoimgconf.xml";
inline constexpr char kWorkSuffix[] = ".tmp";
inline constexpr char kArchiveSuffix[] = ".tar";
inline constexpr char kImageSuffix[] = ".iso";
inline constexpr char kJobScript[] = "ctimg.sh";
inline constexpr char kProgressLog[] = "imgpercentage";
inline constexpr char kStopNote[] = "stopped";
// The longest image name whose derived file names fit 255 bytes: ".<name>.tar.part"
// and ".<name>.iso.part" (hidden names of a save and of a move) are 10 bytes longer.
inline constexpr size_t kLongestImageName = 245;
inline constexpr char kMarkerName[] = "upisorootpath";
inline constexpr char kMarkerFile[] = "/tmp/upisorootpath";
inline constexpr char kRemovedPrefix[] = ".removed.";
inline constexpr char kRestorePrefix[] = ".restore.";
inline constexpr char kCheckPrefix[] = ".check.";
inline constexpr char kProbePrefix[] = ".probe.";
inline constexpr char kSnapshotTemplate[] = ".snapshot.XXXXXX";
inline constexpr char kSnapshotPrefix[] = ".snapshot.";
inline constexpr char kBuildList[] = "build.list";
inline constexpr char kBuiltSuffix[] = ".built";
inline constexpr char kBuiltListSuffix[] = ".built-list";
inline constexpr char kChecksumOnceSuffix[] = ".checksums-once";
// The checksum list's name at the image's root (read by `sha256sum -c`).
inline constexpr char kChecksumListName[] = "SHA256SUMS";
inline constexpr char kPartSuffix[] = ".part";
inline constexpr char kDiscIndexSuffix[] = ".discset";
inline constexpr char kChecksumSettingSuffix[] = ".checksums";
inline constexpr char kChecksumListSuffix[] = ".sha256";
inline constexpr char kRecoverySettingSuffix[] = ".recovery";
inline constexpr char kRecoveryDataSuffix[] = ".par2";
// The progress log's final status line reads "<kFinalStatusText> <exit status>".
inline constexpr char kFinalStatusText[] = "Create iso image last status :";

// The paths of one profile, from its directory and image name.
struct ProfileFiles {
    std::string dir;  // profile directory, no trailing slash
    std::string name; // image name, one path component

    std::string config() const { return dir + "/" + kConfigFile; }
    std::string staging_tree() const { return dir + "/" + name; }
    std::string archive_name() const { return name + kArchiveSuffix; }
    std::string archive() const { return dir + "/" + archive_name(); }
    std::string image_name() const { return name + kImageSuffix; }
    std::string work_dir() const { return staging_tree() + kWorkSuffix; }
    std::string job_script() const { return work_dir() + "/" + kJobScript; }
    std::string progress_log() const { return work_dir() + "/" + kProgressLog; }
    std::string stop_note() const { return work_dir() + "/" + kStopNote; }
    std::string work_image() const { return work_dir() + "/" + image_name(); }
    std::string disc_index() const { return staging_tree() + kDiscIndexSuffix; }
    std::string checksum_setting() const { return staging_tree() + kChecksumSettingSuffix; }
    std::string checksum_list() const { return staging_tree() + kChecksumListSuffix; }
    std::string checksum_once() const { return staging_tree() + kChecksumOnceSuffix; }
    std::string snapshot_tree() const { return work_dir() + "/" + name; }
    std::string build_list() const { return work_dir() + "/" + kBuildList; }
    std::string built_tree() const { return staging_tree() + kBuiltSuffix; }
    std::string built_list() const { return staging_tree() + kBuiltListSuffix; }
    std::string recovery_setting() const { return staging_tree() + kRecoverySettingSuffix; }
    std::string recovery_data() const { return staging_tree() + kRecoveryDataSuffix; }
    std::string image_in(const std::string &destination) const {
        return destination + "/" + image_name();
    }
    std::string image_part_name() const { return "." + image_name() + kPartSuffix; }
    std::string archive_part_name() const { return "." + archive_name() + kPartSuffix; }
};

// The fields of a handle, read no further than their arrays.
inline ProfileFiles files_of(const IsoImgInfo &info) {
    return {std::string(info.profilePath, strnlen(info.profilePath, sizeof info.profilePath)),
            std::string(info.isoImgName, strnlen(info.isoImgName, sizeof info.isoImgName))};
}

// The hidden name a profile directory takes while it is deleted.
inline std::string removed_path(const std::string &profile_dir) {
    const size_t slash = profile_dir.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return profile_dir.substr(0, base) + kRemovedPrefix + profile_dir.substr(base);
}

// An entry of a profile directory that is an archive ("<anything>.tar").
inline bool is_archive_name(const std::string &entry) {
    const size_t n = sizeof kArchiveSuffix - 1;
    return entry.size() > n && entry.compare(entry.size() - n, n, kArchiveSuffix) == 0;
}

} // namespace files
} // namespace isoprofile
