// SPDX-License-Identifier: MIT
// Launch of a profile's build as a detached background job.
#include "../catalogue/leftovers.hpp"
#include "../core/boundary.hpp"
#include "../core/detached.hpp"
#include "../core/owners.hpp"
#include "../profile/profile_internal.hpp"
#include "../profile/profile_lock.hpp"
#include "../profile/volume_folder.hpp"
#include "../shared/build_list.hpp"
#include "../shared/job_lock.hpp"
#include "../shared/staging_walk.hpp"
#include "../shared/tree_lock.hpp"
#include "../shell/remove_tree.hpp"
#include "../shell/shell_escape.hpp"
#include "isoplatform.h"
#include "job_state.hpp"
#include "options.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using namespace isoprofile;

namespace {

// Prepares the build: the marker (written with printf, not echo: dash's echo
// rewrites backslash sequences, so "\c" or "\0" in a path would change), save_mtd
// on it, and a fresh work directory whose log reads "start". Values: the profile
// directory, the marker file twice, the work directory twice, the progress log.
// Nothing after a failed cd runs; "--" keeps names that begin with "-" from being
// read as options.
constexpr const char kPrepareCommand[] =
    "cd %s || exit 1; printf '%%s\\n' %s > %s; save_mtd %s;rm -rf -- %s; "
    "mkdir -- %s && echo \"start\" > %s";

// The job script, one line, run as "/bin/sh ctimg.sh" in the work directory; the
// parentheses and the final "&" make the job a background subshell. Its rules:
// - Descriptor 3 is the job lock: no redirection of 3, no exec that closes it.
//   Every process of the job inherits it, so the lock is held until the last ends.
// - genisoimage reads the build's snapshot ./<name> (the launch's copy of the
//   staging tree, listed in build.list), never the staging tree itself, which
//   the user may edit while the build runs; "./" keeps a name that begins with
//   "-" from being read as an option.
// - With the checksum list, the job helper (isoprofile-job sums) hashes every
//   file of the list first, each checked against the identity the list gives,
//   and writes SHA256SUMS into the snapshot's root: the image carries it as a
//   file whatever the options say of links.
// - genisoimage runs confined by the job helper (isoprofile-job confine) where only
//   the folders of the snapshot's sources (--ro, read-only, no link followed in
//   them), the work folder and read-only system folders exist, so that no link
//   swapped in during the build leads it anywhere.
// - Where genisoimage followed the snapshot's links, the helper checks that every
//   source is still the file the list names (recheck): a source swapped or written
//   during the build fails the build, naming it.
// - The helper places the image (isoprofile-job place): into the destination
//   folder only, reached without links and still on its volume, through a part
//   file created exclusively there; a failure keeps the previous image and says
//   why in the log. Then it keeps the snapshot and its list beside the profile as
//   the record of what the image holds (isoprofile-job keep).
// - The final status line is written last and tells the truth about the whole job
//   (genisoimage, the checks and the move): a poll settles the build from it alone.
// - The staging tree ../<name> stays: it is the profile's selection, which the user
//   edits and builds again; only the image and the log are the build's.
// Values: the checksum step (empty without the list), the helper, the folders it
// may read (" --ro FOLDER" each), the build options, the escaped image name (output, snapshot), the
// log, the recheck step (empty where links are not followed), the helper, the escaped name, the
// destination folder quoted, the log, the helper, the escaped name, the log, the
// escaped name, the final status text, the log.
constexpr const char kJobScriptTemplate[] =
    "(%s%s confine%s -- genisoimage  %s \"`pwd`\"/%s.iso ./%s > %s 2>&1 ; ISO_STATUS=$?;%s"
    "[ 0 -eq ${ISO_STATUS} ] && { %s place %s.iso %s >> %s 2>&1 || ISO_STATUS=1; };"
    "[ 0 -eq ${ISO_STATUS} ] && { %s keep %s >> %s 2>&1 || ISO_STATUS=1; };"
    "[ 0 -eq ${ISO_STATUS} ] || rm -f -- %s.iso;echo %s ${ISO_STATUS} >> %s)&\n";

// The same job for an image on another volume than the profile's: genisoimage
// writes the image ("-o -") straight into a part file that the helper creates
// exclusively in the destination (isoprofile-job output), which then takes the
// image's name (settle) or goes (discard); its progress goes to the log alone.
// The snapshot is named by its absolute path, so that genisoimage's command line
// still names the profile directory, as the process check looks for it.
// Values: the checksum step, the helper, the destination folder quoted, the
// escaped image name, the helper, the folders it may read, the build options, the escaped name, the
// log, the recheck step, the helper, the destination quoted, the escaped name, the log, the helper,
// the escaped name, the log, the helper, the destination quoted, the escaped name, the final status
// text, the log.
constexpr const char kDirectJobScriptTemplate[] =
    "(%s%s output %s %s.iso %s confine%s -- genisoimage  %s - \"`pwd`\"/%s 2> %s ; "
    "ISO_STATUS=$?;%s"
    "[ 0 -eq ${ISO_STATUS} ] && { %s settle %s %s.iso >> %s 2>&1 || ISO_STATUS=1; };"
    "[ 0 -eq ${ISO_STATUS} ] && { %s keep %s >> %s 2>&1 || ISO_STATUS=1; };"
    "[ 0 -eq ${ISO_STATUS} ] || %s discard %s %s.iso;echo %s ${ISO_STATUS} >> %s)&\n";

// The checksum pass before genisoimage; a failure ends the job with its status.
// Values: the helper, the build list, the escaped name, the log.
constexpr const char kSumsStep[] = "%s sums %s ./%s > %s 2>&1 && ";

// The check of the sources after genisoimage. Values: the helper, the build list,
// the log.
constexpr const char kRecheckStep[] =
    "[ 0 -eq ${ISO_STATUS} ] && { %s recheck %s >> %s 2>&1 || ISO_STATUS=1; };";

// The destination inside single quotes: '<dest>'.
std::string quoted_folder(const char *dest) {
    std::string out = "'";
    for (const char *p = dest; *p; ++p)
        out += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
    return out + "'";
}

template <typename... Values> std::string formatted(const char *format, const Values &...values) {
    const int n = snprintf(nullptr, 0, format, values...);
    if (n < 0) return "";
    std::string out(static_cast<size_t>(n) + 1, '\0');
    snprintf(&out[0], out.size(), format, values...);
    out.pop_back();
    return out;
}

// n: the escaped image name; helper: the escaped path of the job helper.
// direct: the destination is on another file system than the profile.
// reads: the confinement's options (" --ro <escaped folder>" for each folder
// genisoimage may read).
std::string job_script(const char *options, const char *n, const char *dest, const char *helper,
                       bool sums, bool recheck, bool direct, const std::string &reads) {
    const std::string folder = quoted_folder(dest);
    const char *list = files::kBuildList, *log = files::kProgressLog;
    const std::string sums_step = sums ? formatted(kSumsStep, helper, list, n, log) : "";
    const std::string recheck_step = recheck ? formatted(kRecheckStep, helper, list, log) : "";
    const char *to = folder.c_str();
    if (direct)
        return formatted(kDirectJobScriptTemplate, sums_step.c_str(), helper, to, n, helper,
                         reads.c_str(), options, n, log, recheck_step.c_str(), helper, to, n, log,
                         helper, n, log, helper, to, n, kFinalStatusText, log);
    return formatted(kJobScriptTemplate, sums_step.c_str(), helper, reads.c_str(), options, n, n,
                     log, recheck_step.c_str(), helper, n, folder.c_str(), log, helper, n, log, n,
                     kFinalStatusText, log);
}

// The job helper, isoprofile-job beside the file that holds this code (the shared
// library, or a program built with the library's objects): its path from the
// process's own map of files.
std::string job_helper_path() {
    const uintptr_t here = reinterpret_cast<uintptr_t>(&job_helper_path);
    FileHandle maps(fopen("/proc/self/maps", "re"));
    if (!maps) return "";
    char line[PATH_MAX + 128];
    std::string file;
    while (file.empty() && fgets(line, sizeof line, maps.get())) {
        unsigned long from = 0, to = 0;
        int path_at = 0;
        if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &from, &to, &path_at) < 2 || !path_at)
            continue;
        if (here < from || here >= to || line[path_at] != '/') continue;
        file.assign(line + path_at);
        while (!file.empty() && file.back() == '\n')
            file.pop_back();
    }
    if (file.empty()) return "";
    return file.substr(0, file.rfind('/')) + "/isoprofile-job";
}

bool write_new_file(const std::string &path, const std::string &content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == content.size();
}

uint64_t free_kib_of(const char *path) {
    uint64_t free_kib = 0;
    LIB_Get_KB_Partition_Size(path, nullptr, nullptr, &free_kib);
    return free_kib;
}

// The destination is on another file system than the profile directory: the
// image is written there directly.
bool on_another_volume(const IsoImgInfo &info, const char *dest) {
    struct stat profile_st, dest_st;
    return stat(info.profilePath, &profile_st) == 0 && stat(dest, &dest_st) == 0 &&
           profile_st.st_dev != dest_st.st_dev;
}

// An image of size_kb (kilobytes, compared unconverted with the free KiB as the
// estimate is) fits the volume it is written on: the profile's, or a destination
// on another file system.
bool fits(const IsoImgInfo &info, const char *dest, int64_t size_kb) {
    if (size_kb < 0) return false;
    const uint64_t size = static_cast<uint64_t>(size_kb);
    return free_kib_of(on_another_volume(info, dest) ? dest : info.profilePath) >= size;
}

// The job script in a session of its own, with its streams on /dev/null and none
// of the caller's descriptors: the build outlives the caller, its terminal and its
// signals, and keeps no socket or pipe of the caller open for hours.
int start_job(const files::ProfileFiles &f) {
    const std::string script = files::kJobScript;
    const char *const argv[] = {"/bin/sh", script.c_str(), nullptr};
    // The job holds the job lock from here on; this process lets go of its copy.
    const int lock = take_job_lock(f.work_dir());
    if (lock < 0) return ISOPROFILE_ERR_MISSING;
    const int rc = run_detached(f.work_dir().c_str(), argv, lock);
    close(lock);
    return rc;
}

// The build's snapshot, written as the launch's walk checks each entry: the
// staging tree's folders as folders, each accepted file as a link to the source it
// was checked as, and the build list with that source's identity. Made in a
// private folder of the profile directory first, so that a refused launch leaves
// the previous build's work directory as it was; moved into the work directory
// once that is prepared.
class Snapshot final : public SnapshotSink {
  public:
    Snapshot(const files::ProfileFiles &f) : f_(f) {}
    ~Snapshot() override {
        if (list_) fclose(list_);
        if (folder_fd_ >= 0) close(folder_fd_);
        if (!holder_.empty()) remove_folder_now(holder_);
    }
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;

    bool open() {
        // The name is made before the folder, so that nothing after it fails to
        // leave the folder to the destructor.
        holder_ = f_.dir + "/" + files::kSnapshotTemplate;
        if (!mkdtemp(&holder_[0])) {
            holder_.clear();
            return false;
        }
        tree_ = holder_ + "/" + f_.name;
        if (mkdir(tree_.c_str(), 0755) != 0) return false;
        const int fd = ::open((holder_ + "/" + files::kBuildList).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        list_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (!list_ && fd >= 0) close(fd);
        return list_ != nullptr;
    }
    bool folder(const std::string &path) override {
        return mkdir((tree_ + "/" + path).c_str(), 0755) == 0;
    }
    bool file(const std::string &path, const std::string &source, const struct stat &st) override {
        const std::string from = source.empty() ? f_.staging_tree() + "/" + path : source;
        // The walk hands a folder's entries one after another: its source folder
        // and its snapshot folder are those of the entry before, mostly.
        const size_t from_slash = from.rfind('/');
        if (last_source_folder_.empty() || from.compare(0, from_slash, last_source_folder_) != 0) {
            last_source_folder_.assign(from, 0, from_slash);
            folders_.insert(last_source_folder_);
        }
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
        if (folder_fd_ < 0 || folder != folder_) {
            if (folder_fd_ >= 0) close(folder_fd_);
            folder_ = folder;
            folder_fd_ = ::open((folder.empty() ? tree_ : tree_ + "/" + folder).c_str(),
                                O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (folder_fd_ < 0) return false;
        }
        const char *name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
        if (symlinkat(from.c_str(), folder_fd_, name) != 0) return false;
        const std::string line = build_list_line(build_list_entry(path, from, st));
        return fwrite(line.data(), 1, line.size(), list_) == line.size();
    }
    // The list written whole, then both moved into the prepared work directory.
    bool move_into_work_dir() {
        if (folder_fd_ >= 0) close(folder_fd_);
        folder_fd_ = -1;
        const int rc = fclose(list_);
        list_ = nullptr;
        if (rc != 0 || rename(tree_.c_str(), f_.snapshot_tree().c_str()) != 0 ||
            rename((holder_ + "/" + files::kBuildList).c_str(), f_.build_list().c_str()) != 0)
            return false;
        rmdir(holder_.c_str());
        holder_.clear();
        return true;
    }

    // The folders genisoimage is given to read (confine --ro): the fewest that hold
    // every listed file, none inside another; past kMostFolders, the volumes that
    // hold them, so that a wide selection does not cost a mount per folder.
    std::vector<std::string> read_folders() const {
        constexpr size_t kMostFolders = 64;
        std::set<std::string> kept;
        // In order, a folder comes before the folders inside it.
        for (const std::string &d : folders_) {
            bool inside = false;
            for (size_t slash = d.rfind('/'); slash != std::string::npos && slash > 0 && !inside;
                 slash = d.rfind('/', slash - 1))
                inside = kept.count(d.substr(0, slash)) > 0;
            if (!inside) kept.insert(d);
        }
        std::vector<std::string> out(kept.begin(), kept.end());
        if (out.size() <= kMostFolders) return out;
        std::set<std::string> volumes;
        for (const std::string &d : out)
            volumes.insert(volume_of(d));
        return std::vector<std::string>(volumes.begin(), volumes.end());
    }

  private:
    const files::ProfileFiles &f_;
    std::set<std::string> folders_;
    std::string last_source_folder_;
    std::string holder_, tree_;
    std::string folder_; // the snapshot folder open as folder_fd_, relative to tree_
    int folder_fd_ = -1;
    FILE *list_ = nullptr;
};

bool no_room() {
    return errno == ENOSPC || errno == EDQUOT;
}

int launch(const IsoImgInfo &info) {
    // The status test and the status update are one step for other launchers,
    // and no poll settles the profile while the launch runs.
    ProfileLock lock(field(info.profilePath), ProfileLock::Exclusive);
    // No profile at the path, or another than the one locked: nothing is written.
    if (!lock.held()) return ISOPROFILE_ERR_MISSING;
    // The snapshot takes the tree before or after an add, never half of one.
    const TreeLock tree(files::files_of(info).dir, files::files_of(info).name, TreeLock::Shared);
    // A request that this build carry the checksum list is taken up by this launch
    // whatever its outcome, so that it never reaches a later build.
    const bool once_sums = unlink(files::files_of(info).checksum_once().c_str()) == 0;
    // The status and what the sweep needs, read once under the lock.
    const ConfigRead config = read_config(files::files_of(info).config());
    int before = config.status;
    // Without a readable status nothing tells a running build from none.
    if (before < 0) return ISOPROFILE_ERR_MISSING;
    if (before == ISOPROFILE_STATUS_CREATING) {
        // A status 1 whose job is gone (killed, stopped, or the machine restarted)
        // is settled from its log as a poll would; a live job refuses the launch.
        GatheredEvidence gathered;
        gather_evidence(info, false, gathered);
        const PollDecision d = decide(gathered.evidence, 0);
        if (d.state == BuildState::Running) return ISOPROFILE_ERR_BUILD_RUNNING;
        before =
            d.state == BuildState::Succeeded ? ISOPROFILE_STATUS_BUILT : ISOPROFILE_STATUS_NO_IMAGE;
    }
    // No job runs: what an interrupted operation left goes.
    sweep_profile_leftovers(info, config);
    // From here every reader sees the build starting; a launch refused or unable
    // to start its job gives the profile back the outcome it had.
    auto refused = [&](int result) {
        change_status(info, before);
        return result;
    };
    // The options and destination are those the status "building" was written
    // into: a change of settings is refused from then on.
    ConfigRead written;
    if (set_status_reading(info, ISOPROFILE_STATUS_CREATING, written) != 0)
        return refused(ISOPROFILE_ERR_MISSING);
    // The work directory is named after isoImgName: it must be one path component.
    if (!is_single_component(field(info.isoImgName))) return refused(ISOPROFILE_ERR_MISSING);
    const IsoImgConf &conf = written.conf;
    HeapText options(option_text(conf, info, ISOPROFILE_OPTIONS_BUILD, nullptr, nullptr));
    HeapText dest(LIB_Velto_Strdup(written.destination.c_str()));
    if (!options || !*options || !dest || !*dest) return refused(ISOPROFILE_ERR_MISSING);

    // The image goes only into a real folder on a mounted volume, reached without
    // a link; the job checks it again when it moves the image.
    const int dest_fd = open_volume_folder(dest.get());
    if (dest_fd < 0) return refused(ISOPROFILE_ERR_DESTINATION);
    close(dest_fd);
    const std::string helper = job_helper_path();
    if (helper.empty() || access(helper.c_str(), X_OK) != 0) return refused(ISOPROFILE_ERR_MISSING);

    const files::ProfileFiles f = files::files_of(info);
    const bool sums = once_sums || access(f.checksum_setting().c_str(), F_OK) == 0;
    Snapshot snapshot(f);
    if (!snapshot.open())
        return refused(no_room() ? ISOPROFILE_ERR_NO_SPACE : ISOPROFILE_ERR_MISSING);
    const StagingWalk walk = walk_staging_tree(f.staging_tree(), nullptr, nullptr, &snapshot);
    if (walk.snapshot_failed)
        return refused(no_room() ? ISOPROFILE_ERR_NO_SPACE : ISOPROFILE_ERR_MISSING);
    if (!walk.confined) return refused(ISOPROFILE_ERR_MISSING);
    // The dry run only when the bound does not settle it: it reads every file's
    // metadata a second time and is the largest memory peak of the library.
    if (!fits(info, dest.get(), static_cast<int64_t>(walk.bound_kb))) {
        const int64_t estimate = LIB_Is_Enough_Partition_Size2(&info);
        if (estimate == ISOPROFILE_ERR_NO_SPACE || !fits(info, dest.get(), estimate))
            return refused(ISOPROFILE_ERR_NO_SPACE);
    }

    HeapText path = escaped(f.dir.c_str()), work = escaped(f.work_dir().c_str());
    HeapText name = escaped(f.name.c_str()), log = escaped(f.progress_log().c_str());
    HeapText helper_word = escaped(helper.c_str());
    if (!path || !name || !work || !log || !helper_word) return refused(ISOPROFILE_ERR_MISSING);
    int rc = LIB_Velto_System(kPrepareCommand, path.get(), path.get(), files::kMarkerFile,
                              files::kMarkerFile, work.get(), work.get(), log.get());
    if (rc != 0) return refused(rc);
    if (!snapshot.move_into_work_dir()) return refused(ISOPROFILE_ERR_MISSING);
    const bool follows_links = conf.link[0] != '\0';
    const bool direct = on_another_volume(info, dest.get());
    // genisoimage sees the folders of the snapshot's sources only, read-only.
    std::string reads;
    for (const std::string &folder : snapshot.read_folders()) {
        HeapText word = escaped(folder.c_str());
        if (!word) return refused(ISOPROFILE_ERR_MISSING);
        reads += std::string(" --ro ") + word.get();
    }
    if (!write_new_file(f.job_script(),
                        job_script(options.get(), name.get(), dest.get(), helper_word.get(), sums,
                                   follows_links, direct, reads)))
        return refused(ISOPROFILE_ERR_MISSING);
    rc = start_job(f);
    return rc == 0 ? 0 : refused(rc);
}

} // namespace

extern "C" int LIB_Create_ISO_Image(const IsoImgInfo *handle) {
    if (!handle) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&] { return launch(*handle); });
}
