// SPDX-License-Identifier: MIT
#include "recovery.hpp"
#include "checksums.hpp"
#include "failure.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "sha256.hpp"
#include "words.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace frontend {
namespace {

using isoprofile::files::files_of;

constexpr uint64_t kSector = 2048;
// par2 takes at most this many source blocks.
constexpr uint64_t kMaxBlocks = 32768;
// A recovery packet's header and exponent beside its block.
constexpr uint64_t kPacketBytes = 68;
// A disc's share of the volumes in about this many files, or fewer: fewer files
// repeat par2's critical packets less, more files fit the room left more closely.
constexpr uint64_t kVolumesPerDisc[] = {8, 4, 2, 1};

// Gives bytes, not a count of sectors: 1 becomes 2048, 2049 becomes 4096, and 0 stays 0.
uint64_t sectors(uint64_t bytes) {
    return (bytes + kSector - 1) / kSector * kSector;
}

// Blocks are not shared between files: with blocks of 65536 bytes, files of 100 and 70000 bytes
// take 1 + 2 = 3. An empty file takes none.
uint64_t blocks_of(const std::vector<SetFile> &files, uint64_t block) {
    uint64_t n = 0;
    for (const SetFile &f : files)
        n += (f.bytes + block - 1) / block;
    return n;
}

// par2's critical packets (main, creator, each file's description and block
// checksums), which every volume file repeats.
uint64_t critical_bytes(const std::vector<SetFile> &all, uint64_t block) {
    // Each packet has a header of 64 bytes. A file adds its 16-byte id in the main packet, a
    // description with the name padded to a multiple of 4, and 20 bytes of checksums a block. For
    // a 7-byte path and one block that is 16 + (64 + 56 + 8) + (64 + 16 + 20) = 244.
    uint64_t b = 64 + 12 + 64 + 64;
    for (const SetFile &f : all)
        b += 16 + (64 + 56 + (f.path.size() + 3) / 4 * 4) +
             (64 + 16 + 20 * ((f.bytes + block - 1) / block));
    return b;
}

// The plan for one block size: volumes added one at a time where the disc that
// would lose least has room, until losing any `level` discs costs no more
// blocks than the others hold.
RecoveryPlan plan_for(int level, const std::vector<std::vector<SetFile>> &files,
                      const std::vector<uint64_t> &room, uint64_t extra_room,
                      const std::vector<SetFile> &all, uint64_t block, bool extra,
                      uint64_t per_disc) {
    RecoveryPlan p;
    p.level = level;
    p.block_bytes = block;
    p.extra_disc = extra;
    for (const auto &f : files)
        p.data_blocks.push_back(blocks_of(f, block));
    // The extra disc is the last one and holds no files. fits and volumes below use the same
    // order.
    if (extra) p.data_blocks.push_back(0);
    std::vector<uint64_t> sorted = p.data_blocks;
    std::sort(sorted.rbegin(), sorted.rend());
    uint64_t least = 0; // the blocks the worst loss takes, before any volume
    for (int i = 0; i < level && i < static_cast<int>(sorted.size()); ++i)
        least += sorted[i];
    const uint64_t discs = p.data_blocks.size();
    // The worst loss spread over per_disc volumes on every disc, rounded up and at least 1. With
    // 1000 blocks at stake, 8 volumes a disc and 3 discs: (1000 + 23) / 24 = 42.
    p.blocks_per_volume =
        std::max<uint64_t>(1, (least + per_disc * discs - 1) / (per_disc * discs));
    // A volume file repeats the critical packets log2(blocks) + 1 times (one more
    // here, to be safe).
    uint64_t copies = 2;
    // For 42 blocks the halving goes 42, 21, 10, 5, 2, so copies ends at 7.
    for (uint64_t b = p.blocks_per_volume; b > 1; b >>= 1)
        ++copies;
    p.volume_bytes =
        p.blocks_per_volume * (block + kPacketBytes) + copies * critical_bytes(all, block);
    const uint64_t on_disc = sectors(p.volume_bytes) + 600; // the file and its records
    std::vector<uint64_t> fits;
    for (uint64_t r : room)
        fits.push_back(r / on_disc);
    if (extra) fits.push_back(extra_room / on_disc);
    p.volumes.assign(discs, 0);
    // Losing as many discs as there are leaves nothing to rebuild from, so no number of volumes
    // would do; feasible is not set.
    if (static_cast<int>(discs) <= level) return p;
    // Three discs of 10 blocks each, level 1 and volumes of 4 blocks: the volumes go to the discs
    // in turn, and the margin runs -10, -10, -6, -2, -2, 2. It stops at 2, 2 and 1 volumes, 20
    // recovery blocks for a worst loss of 18. The loop ends because each pass either returns or
    // uses up some of fits.
    for (;;) {
        if (p.margin() >= 0) {
            p.feasible = p.recovery_blocks() <= kMaxBlocks;
            return p;
        }
        // discs stands for "none found yet". The strict comparison gives a tie to the earlier
        // disc.
        size_t best = discs;
        for (size_t k = 0; k < discs; ++k)
            if (p.volumes[k] < fits[k] &&
                (best == discs || p.data_blocks[k] + p.volumes[k] * p.blocks_per_volume <
                                      p.data_blocks[best] + p.volumes[best] * p.blocks_per_volume))
                best = k;
        // Every disc is full before the margin is reached: the plan goes back without feasible,
        // and plan_recovery passes over it.
        if (best == discs) return p;
        ++p.volumes[best];
    }
}

// An unresolvable path comes back as it was; realpath's buffer is the caller's to free.
std::string canonical(const std::string &path) {
    char *r = realpath(path.c_str(), nullptr);
    const std::string out = r ? r : path;
    free(r);
    return out;
}

// The job helper beside the library (the file that holds LIB_Get_Iso_Image_Size).
std::string job_helper() {
    // dladdr names the file that the function's address was loaded from. The empty string tells
    // run_confined that there is no helper to start.
    Dl_info dl;
    if (!dladdr(reinterpret_cast<void *>(&LIB_Get_Iso_Image_Size), &dl) || !dl.dli_fname) return "";
    const std::string lib = canonical(dl.dli_fname);
    return lib.substr(0, lib.rfind('/')) + "/isoprofile-job";
}

// Keeps a name on one line of the index: a backslash is doubled, and a line feed becomes a
// backslash and n. index_unescaped undoes it, so the two have to change together.
std::string escaped(const std::string &name) {
    std::string out;
    for (char c : name)
        out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
}

void copy_file(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    // An empty source passes this test: copying no characters sets the fail bit of s, not of in.
    // The empty index written when there are no recovery blocks depends on that.
    if (!in) throw Failure{kFailed, "could not read " + from};
    replace_text_file(to, s.str());
}

void make_dirs(const std::string &path) {
    // The search starts at 1 to skip the leading slash: "/a/b" makes "/a", then "/a/b". The last
    // round finds no slash and takes the whole path.
    for (size_t s = path.find('/', 1);; s = path.find('/', s + 1)) {
        const std::string part = path.substr(0, s);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            throw Failure{kFailed, "could not make " + part + ": " + strerror(errno)};
        if (s == std::string::npos) return;
    }
}

// What a source was like when its recovery data was made: a later write shows.
std::string source_state(const struct stat &st) {
    // The change time shows a write even when the modification time was set back, and the inode
    // shows a file replaced by another. The text holds no tab, so changed_since_recovery can cut
    // its line at the first one.
    return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec) + " " + std::to_string(st.st_ino);
}

} // namespace

// The reverse of escaped: a backslash and n give a line feed, a backslash and another character
// that character. A lone backslash at the end is kept.
std::string index_unescaped(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size()) {
            out += name[i + 1] == 'n' ? '\n' : name[i + 1];
            ++i;
        } else {
            out += name[i];
        }
    }
    return out;
}

// Collects the regular files at or below path, with their paths relative to tree. An empty path
// means the tree itself. The entries are appended, so several calls can fill one list.
void set_files_below(const std::string &tree, const std::string &path, std::vector<SetFile> *out) {
    struct stat st;
    // stat follows links, so the size is that of the source behind the staging tree's link, and a
    // dangling link is reported as a missing source.
    if (stat((path.empty() ? tree : tree + "/" + path).c_str(), &st) != 0)
        throw Failure{kMissing,
                      path + " is gone from the selection's sources (" + step(Step::Check) + ")"};
    if (S_ISREG(st.st_mode)) {
        out->push_back({path, static_cast<uint64_t>(st.st_size)});
        return;
    }
    // Devices, sockets and pipes are left out without a word.
    if (!S_ISDIR(st.st_mode)) return;
    std::unique_ptr<DIR, int (*)(DIR *)> d(
        opendir((path.empty() ? tree : tree + "/" + path).c_str()), closedir);
    if (!d) throw Failure{kFailed, "could not read " + path + ": " + strerror(errno)};
    std::vector<std::string> names;
    while (dirent *e = readdir(d.get()))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    // readdir has no fixed order. Sorting gives the same list for the same tree, and a file's
    // place in the list counts: par2_name makes its alias from it.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        set_files_below(tree, path.empty() ? n : path + "/" + n, out);
}

// A name with a control character or a backslash is replaced by a number, for example /f000001
// below the folder for renamed files at index 0. The index must be the file's place in the set's
// whole list, the same wherever its name is made.
std::string par2_name(const std::string &path, size_t index) {
    // As signed characters the bytes of UTF-8 names would be negative, hence below 0x20, and such
    // names would be renamed for nothing.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char alias[32];
            snprintf(alias, sizeof alias, "/f%06zu", index + 1);
            return kRenamedFolder + std::string(alias);
        }
    return path;
}

uint64_t RecoveryPlan::recovery_blocks() const {
    uint64_t n = 0;
    for (uint64_t v : volumes)
        n += v * blocks_per_volume;
    return n;
}

// The volumes' file sizes as they are, without rounding to sectors; plan_for allows for that when
// it works out what fits.
uint64_t RecoveryPlan::recovery_bytes() const {
    uint64_t n = 0;
    for (uint64_t v : volumes)
        n += v * volume_bytes;
    return n;
}

int64_t RecoveryPlan::margin() const {
    // Losing discs S leaves the volumes of the others, which must cover S's files:
    // every volume less S's own, against S's blocks of files. The worst S is the
    // `level` discs whose files and volumes together are largest.
    std::vector<uint64_t> loss;
    // With 10 blocks of files on each of three discs and 2, 2 and 1 volumes of 4 blocks, the
    // losses are 18, 18 and 14 of 20 recovery blocks. Level 1 gives 20 - 18 = 2, level 2 gives 20
    // - 36 = -16.
    for (size_t k = 0; k < data_blocks.size(); ++k)
        loss.push_back(data_blocks[k] + volumes[k] * blocks_per_volume);
    std::sort(loss.rbegin(), loss.rend());
    uint64_t lost = 0;
    for (int i = 0; i < level && i < static_cast<int>(loss.size()); ++i)
        lost += loss[i];
    // Signed, since a plan under construction is below zero; zero is just enough.
    return static_cast<int64_t>(recovery_blocks()) - static_cast<int64_t>(lost);
}

int recovery_setting(const IsoImgInfo &info) {
    std::ifstream in(files_of(info).recovery_setting());
    int level = 0;
    // A missing file, a text that is no number and a number below 1 all mean 0, no recovery data.
    return in >> level && level > 0 ? level : 0;
}

void set_recovery_setting(const IsoImgInfo &info, int level) {
    const std::string path = files_of(info).recovery_setting();
    // Level 0 or less is stored as no file at all, so removing one that is not there is fine.
    if (level > 0)
        replace_text_file(path, std::to_string(level) + "\n");
    else if (unlink(path.c_str()) != 0 && errno != ENOENT)
        throw Failure{kFailed, "could not change the setting " + path + ": " + strerror(errno)};
}

uint64_t recovery_reserve(const std::vector<SetFile> &all, size_t discs) {
    uint64_t sums = 0;
    // A line of the list: 64 digits, 2 separators and the line feed make 67, and 1 more is for the
    // backslash that leads an escaped line.
    for (const SetFile &f : all)
        sums += 67 + escaped(f.path).size() + 1;
    // The index's recovery section (a line a disc), the folder's records, par2's
    // index at its largest block count, the set's list.
    return 64 * 1024 + discs * 200 + sectors(sums) + sectors(critical_bytes(all, 1 << 30)) +
           all.size() * 20 * 2 + 4 * kSector;
}

RecoveryPlan plan_recovery(int level, const std::vector<std::vector<SetFile>> &files,
                           const std::vector<uint64_t> &room, uint64_t extra_room) {
    // The files in disc order. The plan's sums cover the whole set, because every volume file
    // describes all of its files.
    std::vector<SetFile> all;
    for (const auto &d : files)
        all.insert(all.end(), d.begin(), d.end());
    // par2's work grows with the set's bytes times the recovery blocks, and its
    // padding of each file's last block with the block size: the plan that
    // costs least disc space among those of at most kBlocksPerLevel recovery
    // blocks a disc lost, else the one of least work.
    constexpr uint64_t kBlocksPerLevel = 128;
    RecoveryPlan best;
    bool best_in_bound = false;
    double best_work = 0;
    // An extra disc is tried only when no block size and no number of volumes works without one.
    for (bool extra : {false, true}) {
        for (uint64_t block = 64 * 1024; block <= (256ull << 20); block *= 2) {
            // Large sets rule out small blocks: one file of 100 GiB would take 51200 blocks of 2
            // MiB, but 25600 of 4 MiB, the first size that passes here.
            if (blocks_of(all, block) > kMaxBlocks) continue;
            for (uint64_t per_disc : kVolumesPerDisc) {
                RecoveryPlan p =
                    plan_for(level, files, room, extra_room, all, block, extra, per_disc);
                if (!p.feasible) continue;
                // Grows with the level: at most 128 recovery blocks for level 1, 256 for level 2.
                const bool in_bound = p.recovery_blocks() <= kBlocksPerLevel * level;
                const double work = static_cast<double>(blocks_of(all, block)) * block *
                                    static_cast<double>(p.recovery_blocks());
                // A plan within the bound replaces one outside it and never the other way round.
                // Between two within it the smaller recovery data wins, between two outside it the
                // less work. On a tie the earlier one stays, with smaller blocks or more volumes a
                // disc.
                const bool better =
                    !best.feasible || (in_bound && !best_in_bound) ||
                    (in_bound == best_in_bound &&
                     (in_bound ? p.recovery_bytes() < best.recovery_bytes() : work < best_work));
                if (better) {
                    best = p;
                    best_in_bound = in_bound;
                    best_work = work;
                }
            }
        }
        if (best.feasible) return best;
    }
    // No plan was feasible: the caller gets one with the level set and must look at feasible
    // before using the rest.
    best.level = level;
    return best;
}

// Runs args through the job helper in cwd and hands its output and errors to line, one line at a
// time. The result is the exit status, 128 plus the signal's number if one ended it, 127 if the
// folder or the helper could not be used, and -1 if nothing was started.
int run_confined(const std::vector<std::string> &args, const std::string &cwd,
                 const std::function<void(const std::string &)> &line,
                 const std::function<bool()> &stop) {
    const std::string helper = job_helper();
    std::vector<std::string> words{helper, "confine"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // argv points into the strings of words, so words must not change from here until execv.
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program that is started; the
    // copies made by dup2 stay open there.
    if (helper.empty() || pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (pid == 0) {
        // _exit, not exit: the child must not run the parent's exit handlers or write out its
        // buffered output a second time.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held the writing end open, read would never report the end of the output.
    close(out[1]);
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            // stop is asked only when a signal interrupts the read. The loop then reads on until
            // the output ends, so the child's last lines still arrive and it is waited for below.
            if (stop && stop()) kill(pid, SIGTERM);
            continue;
        }
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            // A carriage return ends a line too, as programs use it to rewrite a progress line.
            // Empty lines are not passed on.
            if (buf[i] == '\n' || buf[i] == '\r') {
                if (line && !pending.empty()) line(pending);
                pending.clear();
            } else {
                pending += buf[i];
            }
        }
    }
    // The last line may come without a line end.
    if (line && !pending.empty()) line(pending);
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGTERM gives 128 + 15 = 143, as in a shell.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> par2_create_command(const RecoveryPlan &plan, const std::string &base,
                                             const std::string &index) {
    // -B sets the folder that the stored names are relative to, -s the block size, -c the number
    // of recovery blocks. -u with -n spreads them evenly over the volumes, so each file has the
    // blocks_per_volume that the plan counted on. The caller appends the files after the index,
    // where "--" has ended the options.
    return {"par2",
            "create",
            "-q",
            "-B" + base,
            "-s" + std::to_string(plan.block_bytes),
            "-c" + std::to_string(plan.recovery_blocks()),
            "-u",
            "-n" + std::to_string(plan.recovery_blocks() / plan.blocks_per_volume),
            "--",
            index};
}

// Makes the volumes with par2 while a second thread hashes the same files, then writes the set's
// lists and returns the volume names of each disc. out_dir must exist and keeps the results, from
// which place_recovery_data fills the discs.
std::vector<std::vector<std::string>> make_recovery_data(const RecoveryPlan &plan,
                                                         const std::string &tree,
                                                         const std::vector<SetFile> &all,
                                                         const std::string &out_dir) {
    // The links below are made in another folder, where a relative target would lead elsewhere.
    const std::string base = canonical(tree);
    // The set's checksum list, hashed beside par2's own reading of the files.
    std::string sums, sources;
    // The thread writes these strings without a lock, so they may be read only after join. It
    // reports failures here, because an exception leaving a thread would end the program.
    std::string hash_error;
    std::thread hashing([&] {
        std::vector<char> buf(1 << 20);
        for (const SetFile &f : all) {
            const int fd = open((base + "/" + f.path).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                hash_error = "cannot read " + f.path + ": " + strerror(errno);
                return;
            }
            Sha256 h;
            ssize_t n;
            uint64_t read_bytes = 0;
            struct stat before, after;
            const bool stated = fstat(fd, &before) == 0;
            while ((n = read(fd, buf.data(), buf.size())) > 0) {
                h.update(buf.data(), static_cast<size_t>(n));
                read_bytes += n;
            }
            // The file must look the same before and after the reading. Its length must also be
            // the one the plan was made with, since the blocks were counted from that.
            const bool same =
                stated && fstat(fd, &after) == 0 && source_state(before) == source_state(after);
            close(fd);
            // The state, a tab and the escaped path: the line that changed_since_recovery takes
            // apart later.
            sources += source_state(after) + "\t" + escaped(f.path) + "\n";
            if (n < 0 || read_bytes != f.bytes || !same) {
                hash_error = f.path + " changed or could not be read while the recovery data "
                                      "was made: split again when it is no longer written to";
                return;
            }
            // One line a file in the order of all, so line N belongs to the alias with the number
            // N.
            sums += sums_line(h.hex(), f.path);
        }
    });
    // par2 sees each file under its name for par2 (par2_name), in a tree of links.
    const std::string names = out_dir + "/names";
    mkdir(names.c_str(), 0755);
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string name = par2_name(all[i].path, i);
        // Makes each parent folder of the name. An error here, mostly that the folder exists, is
        // ignored: if one is really missing, symlink fails.
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            mkdir((names + "/" + name.substr(0, slash)).c_str(), 0755);
        if (symlink((base + "/" + all[i].path).c_str(), (names + "/" + name).c_str()) != 0) {
            // Destroying a thread that has not been joined would end the program, so it has to
            // finish before the throw.
            hashing.join();
            throw Failure{kFailed, "could not make " + names + "/" + name + ": " + strerror(errno)};
        }
    }
    std::vector<std::string> args =
        par2_create_command(plan, names, out_dir + "/" + kRecoveryIndexName);
    // Absolute paths: no name can be taken for an option.
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].bytes > 0) args.push_back(names + "/" + par2_name(all[i].path, i));
    std::string said;
    // A set of empty files only needs no recovery blocks, and par2 is not started at all.
    const int rc =
        plan.recovery_blocks() == 0 ? 0 : run_confined(args, out_dir, [&](const std::string &l) {
            // Keeps the start of what par2 says for the error message; the rest is read and
            // dropped, so that par2 does not block on a full pipe.
            if (said.size() < 2000) said += l + "\n";
        });
    hashing.join();
    // The links go before the checks below, so they do not stay behind when one of them throws.
    remove_tree(names);
    if (rc != 0)
        throw Failure{kFailed, "par2 could not make the recovery data (exit status " +
                                   std::to_string(rc) + ")" + (said.empty() ? "" : ": " + said)};
    if (!hash_error.empty()) throw Failure{kFailed, hash_error};
    // Both lists are written only after the hashing and par2 have succeeded.
    replace_text_file(out_dir + "/" + kSetSumsName, sums);
    replace_text_file(out_dir + "/" + kSourcesName, sources);

    // The volumes in the order of their first block, handed out disc by disc.
    std::vector<std::pair<uint64_t, std::string>> found;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(out_dir.c_str()), closedir);
    if (!d) throw Failure{kFailed, "could not read " + out_dir + ": " + strerror(errno)};
    while (dirent *e = readdir(d.get())) {
        unsigned long long first = 0, count = 0;
        char tail[8] = "";
        // For "set.vol042+42.par2" first is 42, count 42 and tail "2". The comparison of tail
        // turns away names that go on after ".par2".
        if (sscanf(e->d_name, "set.vol%llu+%llu.par%4s", &first, &count, tail) == 3 &&
            !strcmp(tail, "2"))
            found.emplace_back(first, e->d_name);
    }
    // The pairs sort by number: as text, a block 1000 would come before 200.
    std::sort(found.begin(), found.end());
    // The hand-out below takes one name for each planned volume, so a different number would run
    // past the end of found or leave volumes over.
    if (found.size() != plan.recovery_blocks() / std::max<uint64_t>(1, plan.blocks_per_volume))
        throw Failure{kFailed, "par2 made " + std::to_string(found.size()) +
                                   " recovery volumes where " +
                                   std::to_string(plan.recovery_blocks() / plan.blocks_per_volume) +
                                   " were planned"};
    // place_recovery_data copies the index in any case, so without a par2 run an empty one takes
    // its place.
    if (plan.recovery_blocks() == 0) replace_text_file(out_dir + "/" + kRecoveryIndexName, "");
    std::vector<std::vector<std::string>> per_disc(plan.volumes.size());
    size_t next = 0;
    // Volumes of 2, 2 and 1 give the first disc names 0 and 1, the second 2 and 3, the third 4.
    for (size_t k = 0; k < plan.volumes.size(); ++k)
        for (uint64_t v = 0; v < plan.volumes[k]; ++v)
            per_disc[k].push_back(found[next++].second);
    return per_disc;
}

void place_recovery_data(const std::string &store, const std::vector<std::string> &volumes,
                         const std::string &part, const std::string &tree) {
    const std::string here = part + isoprofile::files::kRecoveryDataSuffix;
    const std::string links = tree + "/" + kRecoveryFolder;
    // The data folder may be there already, but the tree's recovery folder must not: an entry of
    // that name in the selection would get mixed up with the links.
    if ((mkdir(here.c_str(), 0755) != 0 && errno != EEXIST) || mkdir(links.c_str(), 0755) != 0)
        throw Failure{kFailed, "could not make " + links + ": " + strerror(errno)};
    copy_file(store + "/" + kSourcesName, here + "/" + kSourcesName); // stays off the disc
    // These two go on every disc and are copied. A volume belongs to one disc only and is moved,
    // which rename can do only within one file system.
    std::vector<std::string> names{kRecoveryIndexName, kSetSumsName};
    for (const std::string &n : names)
        copy_file(store + "/" + n, here + "/" + n);
    for (const std::string &v : volumes) {
        if (rename((store + "/" + v).c_str(), (here + "/" + v).c_str()) != 0)
            throw Failure{kFailed, "could not move " + v + " to " + here + ": " + strerror(errno)};
        names.push_back(v);
    }
    // The staging tree gets links only; the files stay in the data folder beside the part.
    for (const std::string &n : names)
        if (symlink((here + "/" + n).c_str(), (links + "/" + n).c_str()) != 0)
            throw Failure{kFailed,
                          "could not link " + n + " into " + links + ": " + strerror(errno)};
}

std::string recovery_index_text(const RecoveryPlan &plan, const std::string &set_id,
                                const std::vector<std::string> &names) {
    // names is expected to hold the extra disc's name last, as the line about the recovery disc
    // takes it from the end.
    const size_t data_discs = plan.data_blocks.size() - (plan.extra_disc ? 1 : 0);
    std::string t = "\nRecovery data (par2) in the folder " + std::string(kRecoveryFolder) +
                    " of each disc: any " + std::to_string(plan.level) + " disc" +
                    (plan.level == 1 ? "" : "s") +
                    " of this set can be lost entirely, or the same amount of damage spread "
                    "over several, and rebuilt from the others with\n"
                    "  isoprofile repair DISC_OR_IMAGE... --into FOLDER\n"
                    "or, with every disc's files copied into one folder, with\n"
                    "  par2 repair " +
                    std::string(kRecoveryFolder) + "/" + kRecoveryIndexName + "\n" +
                    "(par2 knows a file whose name holds a backslash or a control character as " +
                    std::string(kRenamedFolder) + "/fN, N its line in the list below).\n" +
                    kRecoveryFolder + "/" + kSetSumsName +
                    " lists every file of the set for sha256sum -c.\n";
    if (plan.extra_disc)
        t += "Disc " + std::to_string(data_discs + 1) + " (" + names.back() +
             ") is the set's recovery disc: it holds recovery data only.\n";
    t += "\nset id: " + set_id + "\n";
    t += "recovery level: " + std::to_string(plan.level) + "\n";
    t += "recovery block size: " + std::to_string(plan.block_bytes) + "\n";
    // A line for each disc, the extra one included with 0 blocks of files. The name comes last and
    // escaped, and stays empty when names is shorter than the plan.
    for (size_t k = 0; k < plan.data_blocks.size(); ++k)
        t += "recovery disc " + std::to_string(k + 1) + ": " + std::to_string(plan.data_blocks[k]) +
             " blocks of files, " + std::to_string(plan.volumes[k] * plan.blocks_per_volume) +
             " recovery blocks (" + human_bytes(plan.volumes[k] * plan.volume_bytes) + "), " +
             escaped(k < names.size() ? names[k] : "") + "\n";
    return t;
}

// The UTC time to the second, then the process number. Sorted as text the ids follow the time, and
// they hold no slash or leading dot, which kept_set_file would refuse.
std::string new_set_id() {
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    return std::string(stamp) + "-" + std::to_string(getpid());
}

void keep_set_index(const std::string &folder, const std::string &set_id,
                    const std::string &index_text, const std::vector<std::vector<SetFile>> &files,
                    const std::vector<std::string> &names, const std::string &set_sums_file,
                    const std::string &par2_index) {
    // The volume of the folder: /mnt/HD/<volume>.
    const std::string real = canonical(folder);
    // The search starts behind "/mnt/HD/", so the next slash ends the volume's name:
    // /mnt/HD/HD_a2/out gives /mnt/HD/HD_a2. Without one the folder is the volume itself.
    const size_t v = real.find('/', std::string("/mnt/HD/").size());
    const std::string volume = v == std::string::npos ? real : real.substr(0, v);
    const std::string dir = volume + "/" + kSetsFolder + "/" + set_id;
    make_dirs(dir);
    std::string t = index_text + "\nEach file of the set and the disc that holds it.\n\n";
    // kept_index_of_disc and find_in_sets read these lines back, so their wording is a format: a
    // change here needs the same change there.
    for (size_t k = 0; k < names.size(); ++k)
        t += "name of disc " + std::to_string(k + 1) + ": " + escaped(names[k]) + "\n";
    t += "\n";
    // A line such as "file 2 100  a/b": disc, bytes, two spaces, path. The first pair of spaces
    // ends the numbers, so a path may hold such pairs itself.
    for (size_t k = 0; k < files.size(); ++k)
        for (const SetFile &f : files[k])
            t += "file " + std::to_string(k + 1) + " " + std::to_string(f.bytes) + "  " +
                 escaped(f.path) + "\n";
    replace_text_file(dir + "/DISCSET.TXT", t);
    copy_file(set_sums_file, dir + "/" + kSetSumsName);
    copy_file(par2_index, dir + "/" + kRecoveryIndexName);
}

// Compares the sources of this part's files with the states noted when the recovery data was made.
// Without that list, as for a profile that has no recovery data, the result is empty.
std::vector<std::string> changed_since_recovery(const IsoImgInfo &info) {
    const auto f = files_of(info);
    std::ifstream in(f.recovery_data() + "/" + kSourcesName);
    std::vector<std::string> changed;
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string path = index_unescaped(line.substr(tab + 1));
        struct stat st;
        // The list covers the whole set. lstat asks only whether this part has the entry; a link
        // whose source is gone passes here, and the stat below then reports it as changed.
        if (lstat((f.staging_tree() + "/" + path).c_str(), &st) != 0) continue; // another disc's
        if (stat((f.staging_tree() + "/" + path).c_str(), &st) != 0 ||
            source_state(st) != line.substr(0, tab))
            changed.push_back(path);
    }
    return changed;
}

std::string kept_set_file(const std::string &set_id, const std::string &name) {
    // The id becomes part of a path: a slash or a leading dot, as in "..", would lead out of the
    // sets folder.
    if (set_id.empty() || set_id.find('/') != std::string::npos || set_id[0] == '.') return "";
    std::unique_ptr<DIR, int (*)(DIR *)> vols(opendir("/mnt/HD"), closedir);
    while (vols)
        if (dirent *v = readdir(vols.get())) {
            if (v->d_name[0] == '.') continue;
            const std::string path =
                std::string("/mnt/HD/") + v->d_name + "/" + kSetsFolder + "/" + set_id + "/" + name;
            // The first volume with a readable file wins; the empty string means that none has it.
            if (access(path.c_str(), R_OK) == 0) return path;
        } else {
            break;
        }
    return "";
}

// Looks through the kept indexes of all volumes for a disc of this name and gives the index's text
// and the disc's number, counted from 1. When it returns false, text and disc are untouched.
bool kept_index_of_disc(const std::string &disc_name, std::string *text, size_t *disc) {
    std::unique_ptr<DIR, int (*)(DIR *)> vols(opendir("/mnt/HD"), closedir);
    while (vols) {
        dirent *v = readdir(vols.get());
        if (!v) break;
        if (v->d_name[0] == '.') continue;
        const std::string sets = std::string("/mnt/HD/") + v->d_name + "/" + kSetsFolder;
        std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(sets.c_str()), closedir);
        while (d) {
            dirent *e = readdir(d.get());
            if (!e) break;
            if (e->d_name[0] == '.') continue;
            // An index that cannot be opened reads as empty, and the search goes on with the next
            // set.
            std::ifstream in(sets + "/" + e->d_name + "/DISCSET.TXT");
            std::ostringstream all;
            all << in.rdbuf();
            std::istringstream lines(all.str());
            std::string line;
            while (std::getline(lines, line)) {
                unsigned k = 0;
                const size_t colon = line.find(": ");
                // sscanf returns 1 as soon as the number is read, whether or not the colon
                // follows, hence the separate test of colon.
                if (sscanf(line.c_str(), "name of disc %u:", &k) == 1 &&
                    colon != std::string::npos &&
                    index_unescaped(line.substr(colon + 2)) == disc_name) {
                    *text = all.str();
                    *disc = k;
                    return true;
                }
            }
        }
    }
    return false;
}

std::vector<FoundFile> find_in_sets(const std::string &pattern) {
    std::vector<FoundFile> out;
    const bool whole_path = pattern.find('/') != std::string::npos;
    std::unique_ptr<DIR, int (*)(DIR *)> vols(opendir("/mnt/HD"), closedir);
    if (!vols) return out;
    while (dirent *v = readdir(vols.get())) {
        if (v->d_name[0] == '.') continue;
        const std::string sets = std::string("/mnt/HD/") + v->d_name + "/" + kSetsFolder;
        std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(sets.c_str()), closedir);
        if (!d) continue;
        std::vector<std::string> ids;
        while (dirent *e = readdir(d.get()))
            if (e->d_name[0] != '.') ids.push_back(e->d_name);
        // The ids begin with their time, so a volume's sets come out oldest first.
        std::sort(ids.begin(), ids.end());
        for (const std::string &id : ids) {
            std::ifstream in(sets + "/" + id + "/DISCSET.TXT");
            std::string line, set_name;
            std::vector<std::string> names;
            std::vector<FoundFile> here;
            size_t discs = 0;
            while (std::getline(in, line)) {
                if (line.rfind("Disc set: ", 0) == 0) set_name = index_unescaped(line.substr(10));
                unsigned k = 0, n = 0;
                if (sscanf(line.c_str(), "This is disc %u of %u.", &k, &n) == 2) discs = n;
                const size_t colon = line.find(": ");
                if (line.rfind("name of disc ", 0) == 0 && colon != std::string::npos) {
                    names.push_back(index_unescaped(line.substr(colon + 2)));
                    continue;
                }
                if (line.rfind("file ", 0) != 0) continue;
                // The first two spaces in a row end the numbers; the path after them is taken as
                // it is, further spaces included.
                const size_t gap = line.find("  ");
                if (gap == std::string::npos) continue;
                FoundFile f;
                unsigned long long bytes = 0;
                if (sscanf(line.c_str(), "file %zu %llu", &f.disc, &bytes) != 2) continue;
                f.bytes = bytes;
                f.path = index_unescaped(line.substr(gap + 2));
                const size_t slash = f.path.rfind('/');
                const std::string name =
                    whole_path || slash == std::string::npos ? f.path : f.path.substr(slash + 1);
                if (fnmatch(pattern.c_str(), name.c_str(), whole_path ? FNM_PATHNAME : 0) != 0)
                    continue;
                here.push_back(f);
            }
            // Filled in after the whole index is read, so the set's name, its number of discs and
            // the disc names may stand anywhere in it.
            for (FoundFile &f : here) {
                f.set_name = set_name;
                f.set_id = id;
                f.discs = discs;
                // The disc number comes from the text and counts from 1; one outside the list of
                // names gives an empty name.
                f.disc_name = f.disc >= 1 && f.disc <= names.size() ? names[f.disc - 1] : "";
                out.push_back(f);
            }
        }
    }
    return out;
}

} // namespace frontend
