// SPDX-License-Identifier: MIT
// Recovery data for a disc set: par2 volumes over the set's files, spread over
// the discs' unused space (and one extra disc where that is not enough), so that
// the set survives the loss of LEVEL discs entirely, or as much damage spread
// over several. Every disc carries, in kRecoveryFolder, the par2 index, its own
// share of the volumes and the whole set's checksum list; the destination's
// volume keeps the set's index, for `find` with no disc at hand.
//
//   <disc>/DISCSET.TXT                      the set's index (split.hpp), with the
//                                           recovery section below
//   <disc>/DISCSET-RECOVERY/set.par2        par2's index of the set's files
//   <disc>/DISCSET-RECOVERY/set.volA+B.par2 this disc's recovery volumes
//   <disc>/DISCSET-RECOVERY/SET.SHA256      every file of the set, as sha256sum -c reads it
//   /mnt/HD/<volume>/.systemfile/discsets/<set id>/
//       DISCSET.TXT, SET.SHA256, set.par2   the set's index on the volume: every file
//                                           with its disc ("disc K  path")
#pragma once

#include "isoprofile.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace frontend {

inline constexpr char kRecoveryFolder[] = "DISCSET-RECOVERY";
inline constexpr char kRecoveryIndexName[] = "set.par2";
inline constexpr char kSetSumsName[] = "SET.SHA256";
inline constexpr char kSetsFolder[] = ".systemfile/discsets";
// Beside a part's share of the data, not on the disc: each source as it was read.
inline constexpr char kSourcesName[] = "SOURCES";
// par2 turns some characters of names into others ("\\" into "/"): a file whose
// path holds one is known to par2 as "DISCSET-RENAMED/f<its line in SET.SHA256>".
inline constexpr char kRenamedFolder[] = "DISCSET-RENAMED";
std::string par2_name(const std::string &path, size_t index);
// The default level: any one disc of the set lost entirely.
inline constexpr int kDefaultRecoveryLevel = 1;

// The profile's setting (kept as "<image name>.recovery" in its directory): the
// level its splits carry; 0 for none.
int recovery_setting(const IsoImgInfo &info);
void set_recovery_setting(const IsoImgInfo &info, int level);

// A file of the set: its path in the set (and on its disc) and its size.
struct SetFile {
    std::string path;
    uint64_t bytes = 0;
};

// A name of an index line: "\\n" and "\\\\" back to a newline and a backslash.
std::string index_unescaped(const std::string &name);

// The files at path of the staging tree ("" the whole tree) and below it, through its links, as set
// paths with their sizes.
void set_files_below(const std::string &tree, const std::string &path, std::vector<SetFile> *out);

// How the recovery data is laid out: par2 blocks of block_bytes, volumes of
// blocks_per_volume blocks each, volumes[k] of them on disc k (the extra disc
// last when there is one).
struct RecoveryPlan {
    int level = 0;
    bool feasible = false;
    bool extra_disc = false;
    uint64_t block_bytes = 0, blocks_per_volume = 0;
    std::vector<uint64_t> data_blocks; // per disc: the blocks of its files
    std::vector<uint64_t> volumes;     // per disc: how many recovery volumes
    uint64_t volume_bytes = 0;         // one volume's file, at most
    uint64_t recovery_blocks() const;
    uint64_t recovery_bytes() const; // every volume file, added up
    // What losing the worst `level` discs costs in blocks, against what the
    // remaining discs hold: the set survives while this is not negative.
    int64_t margin() const;
};

// What every disc holds besides its own data and volumes: the index, the set's
// checksum list, par2's index, the folder.
uint64_t recovery_reserve(const std::vector<SetFile> &all, size_t discs);

// The plan for the set's files by disc (files[k]: disc k's), each disc's room
// left (bytes), and the room of an extra disc, should one be needed.
RecoveryPlan plan_recovery(int level, const std::vector<std::vector<SetFile>> &files,
                           const std::vector<uint64_t> &room, uint64_t extra_room);

// par2's command for the recovery data of plan over files below base, written as
// index: the file names follow it.
std::vector<std::string> par2_create_command(const RecoveryPlan &plan, const std::string &base,
                                             const std::string &index);

// The recovery data made with par2 (run confined, as genisoimage is) over the
// files below tree, into out_dir on a volume, and the set's checksum list
// beside it. Returns each disc's volume file names, in order. Throws on failure.
std::vector<std::vector<std::string>> make_recovery_data(const RecoveryPlan &plan,
                                                         const std::string &tree,
                                                         const std::vector<SetFile> &all,
                                                         const std::string &out_dir);

// A disc's share moved from store into "<part>.par2/" (part: the profile's
// directory and image name), with par2's index and the set's list copied, and
// linked from the folder kRecoveryFolder at the staging tree's root.
void place_recovery_data(const std::string &store, const std::vector<std::string> &volumes,
                         const std::string &part, const std::string &tree);

// The index's recovery section: the level, where the volumes are, and what each
// disc holds. names: the discs' profile names.
std::string recovery_index_text(const RecoveryPlan &plan, const std::string &set_id,
                                const std::vector<std::string> &names);

// A new set's id: its time and this process, unique on the appliance.
std::string new_set_id();

// Keeps the set's index on the volume of folder (the destination). files[k]:
// disc k's files; set_sums_file and par2_index are copied beside it.
void keep_set_index(const std::string &folder, const std::string &set_id,
                    const std::string &index_text, const std::vector<std::vector<SetFile>> &files,
                    const std::vector<std::string> &names, const std::string &set_sums_file,
                    const std::string &par2_index);

// The files of a part of a set with recovery data whose sources changed since the
// data was made (the data would no longer match the disc).
std::vector<std::string> changed_since_recovery(const IsoImgInfo &info);

// A file of the set's index kept on a volume (kSetSumsName, kRecoveryIndexName),
// by the set's id; "" when no volume keeps it.
std::string kept_set_file(const std::string &set_id, const std::string &name);

// The index kept on a volume of the set that has a disc of this profile name,
// and that disc's number; false when no volume keeps one.
bool kept_index_of_disc(const std::string &disc_name, std::string *text, size_t *disc);

// Runs a program through the job helper's confinement (isoprofile-job confine),
// arguments as a list, in folder cwd (on a volume); each line of its output,
// pieces ended by "\r" too, to line. Returns its exit status (-1: not started).
// stop: asked when a signal interrupts the wait; when it says so the program
// is ended (SIGTERM).
int run_confined(const std::vector<std::string> &args, const std::string &cwd,
                 const std::function<void(const std::string &)> &line,
                 const std::function<bool()> &stop = {});

// The sets' indexes kept on the volumes, and the files whose path or name
// matches pattern (fnmatch wildcards; a pattern without "/" matches the name).
struct FoundFile {
    std::string set_name, set_id, path, disc_name;
    size_t disc = 0, discs = 0;
    uint64_t bytes = 0;
};
std::vector<FoundFile> find_in_sets(const std::string &pattern);

} // namespace frontend
