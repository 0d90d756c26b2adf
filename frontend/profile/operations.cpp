// SPDX-License-Identifier: MIT
#include "operations.hpp"
#include "abandoned.hpp"
#include "build_list.hpp"
#include "charsets.hpp"
#include "checksums.hpp"
#include "config_text.hpp"
#include "dry_run.hpp"
#include "option_rule.hpp"
#include "parallel_walk.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "recovery.hpp"
#include "saved_state.hpp"
#include "staging_walk.hpp"
#include "stop.hpp"
#include "tree_lock.hpp"
#include "volumes.hpp"
#include "words.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

namespace frontend {

namespace {

using isoprofile::files::files_of;

} // namespace

namespace {

// Another profile that makes an image of the same name: a warning, with the
// shared path when both write the same file.
void warn_same_image_name(const std::string &name, const std::string &dest,
                          const std::string &except_dir, std::vector<std::string> *warnings) {
    Catalogue cat;
    for (int i = 0; i < cat.count(); ++i) {
        const IsoImgInfo &p = cat[i];
        if (name != p.isoImgName || except_dir == p.profilePath) continue;
        const std::string other = read_config(p).destination;
        warnings->push_back(
            std::string("profile ") + p.displayName + " also makes an image named " + name +
            ".iso" + (other == dest ? " in the same folder: each build replaces the other's" : ""));
    }
}

bool folder_is_empty(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    bool empty = true;
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) empty = false;
    if (d) closedir(d);
    return empty;
}

bool listed(const std::string &dir) {
    Catalogue cat;
    for (int i = 0; i < cat.count(); ++i)
        if (dir == cat[i].profilePath) return true;
    return false;
}

// Removes a profile this operation made and could not finish.
void remove_made_profile(const IsoImgInfo &info) {
    Catalogue cat;
    for (int i = 0; i < cat.count(); ++i)
        if (!strcmp(cat[i].profilePath, info.profilePath)) {
            LIB_Del_Iso_Image_Profile(cat.items(), cat.count_ptr(), i);
            return;
        }
}

std::string why_not_removed(const std::string &dir) {
    const std::string parent = dir.substr(0, dir.rfind('/'));
    if (read_only(parent)) return "the volume " + isoprofile::volume_of(parent) + " is read-only";
    return access(parent.c_str(), W_OK) != 0
               ? "no permission to remove it (run as the owner or root)"
               : "it could not be removed";
}

// The archive reads whole, as tar reads it.
bool archive_reads_whole(const std::string &archive) {
    char *name = shell_string_encode(archive.c_str());
    if (!name) return false;
    const std::string cmd = std::string("tar -tf ") + name + " >/dev/null 2>&1";
    free(name);
    return std::system(cmd.c_str()) == 0;
}

std::string not_allowed_words(const std::string &entry) {
    return "the saved selection holds entries that are not allowed: " + entry;
}

// The first path below source, or below its place staged in the staging tree,
// longer than the system allows (PATH_MAX with its terminating byte): the
// mirror could make only part of such a source. Walked through descriptors
// without following links; "" when there is none.
std::string too_long_path(int dir_fd, const std::string &source, size_t staged_size) {
    const size_t limit = PATH_MAX - 1;
    if (source.size() > limit || staged_size > limit) return source;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(fdopendir(dir_fd), closedir);
    DIR *d = dir.get();
    if (!d) {
        close(dir_fd);
        return "";
    }
    std::string found;
    while (struct dirent *e = found.empty() ? readdir(d) : nullptr) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        const std::string path = source + "/" + e->d_name;
        const size_t staged = staged_size + 1 + strlen(e->d_name);
        if (path.size() > limit || staged > limit) {
            found = path;
        } else if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
            const int sub =
                openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) found = too_long_path(sub, path, staged);
        }
    }
    return found;
}

// Why the launch found something missing, in the order the launch checks.
[[noreturn]] void explain_missing(const Profile &profile) {
    const IsoImgInfo &info = profile.info();
    // The launch first records that the build is starting.
    const std::string config = profile.files().config();
    if (read_only(info.profilePath))
        throw Failure{kFailed, "the build could not be started: the volume " +
                                   isoprofile::volume_of(info.profilePath) + " is read-only"};
    if (access(config.c_str(), W_OK) != 0 || access(info.profilePath, W_OK) != 0)
        throw Failure{kFailed, "the build could not be started: no permission to change " + config +
                                   " (run as its owner or root)"};
    char *text = LIB_Get_Iso_Image_Option(&info, ISOPROFILE_OPTIONS_ESTIMATE, nullptr);
    const bool options = text && *text;
    free(text);
    if (!options)
        throw Failure{kMissing, std::string(info.displayName) +
                                    " has options genisoimage must not be given: each field "
                                    "holds only its own option (see " +
                                    step(Step::CreateHelp) + ")"};
    if (access(profile.files().staging_tree().c_str(), F_OK) != 0)
        throw Failure{kMissing, std::string(info.displayName) +
                                    " has no staging tree (restore it with: " +
                                    step(Step::Revert, &info) + ")"};
    if (profile.destination().empty())
        throw Failure{kMissing, std::string(info.displayName) + " has no destination folder"};
    if (isoprofile::walk_staging_tree(profile.files().staging_tree()).confined) {
        // The tree passes the launch's walk: it was the job that did not start.
        if (access(profile.files().stop_note().c_str(), F_OK) == 0)
            throw Failure{kStopped, "the build of " + std::string(info.displayName) +
                                        " was stopped as it started; the previous image, if "
                                        "any, stays"};
        throw Failure{kFailed, "the build of " + std::string(info.displayName) +
                                   " could not be started: its job did not start"};
    }
    throw Failure{kMissing, std::string(info.displayName) +
                                ": a selected file is gone, or the staging tree holds a link "
                                "that leads off the volumes or through another link "
                                "(run: " +
                                step(Step::Check, &info) + ")"};
}

} // namespace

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
    if (!isoprofile::on_mounted_volume(where))
        throw Failure{kDestination, "destination " + given + " (" + where +
                                        ") is not on a mounted data volume: give a folder "
                                        "under " +
                                        isoprofile::kVolumesRoot + "/<volume>/"};
    if (!isoprofile::config_can_hold(where))
        throw Failure{kDestination, "destination " + given +
                                        ": its name is not valid UTF-8 or holds control "
                                        "characters, which the profile's configuration cannot "
                                        "hold; rename the folder"};
    if (access(where.c_str(), W_OK) != 0)
        throw Failure{kDestination, "no permission to write in " + where +
                                        " (run as a user who may, or choose another folder)"};
    return where;
}

void check_image_name(const std::string &name) {
    // The library's rule: one folder name its configuration can hold, short enough
    // for the file names made from it.
    const bool one_name =
        !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
    if (one_name && name.size() <= isoprofile::files::kLongestImageName &&
        isoprofile::config_can_hold(name))
        return;
    const std::string why = name.empty() ? "it is empty"
                            : !one_name  ? "it is not one folder name"
                            : name.size() > isoprofile::files::kLongestImageName
                                ? std::to_string(name.size()) + " bytes are too long"
                                : "it is not UTF-8 text, or holds control characters";
    throw Failure{kUsage, "\"" + name + "\" cannot name an image: " + why +
                              ". An image name is one folder name of 1 to " +
                              std::to_string(isoprofile::files::kLongestImageName) +
                              " bytes of UTF-8 text, without \"/\" or control characters "
                              "(tab and line feed aside), and not \".\" or \"..\""};
}

Created create_profile(const CreateOptions &a, const IsoImgInfo *source,
                       const IsoImgConf *inherited, const std::string &dest_folder) {
    check_image_name(a.name);
    const std::string dest = checked_destination(dest_folder);
    // What is not given comes from the source profile, or is on.
    IsoImgConf conf = default_conf();
    if (inherited) copy_options(*inherited, conf);
    apply_options(a.options, conf);
    snprintf(conf.isoImgName, sizeof conf.isoImgName, "%s", a.name.c_str());
    conf.pIsoImgFilePath = strdup(dest.c_str());
    IsoImgConf *pc = &conf;
    Created made;
    memset(&made.info, 0, sizeof made.info);
    int rc = source ? LIB_Save_Load_Iso_Image_Config(&pc, source, &made.info)
                    : LIB_Save_Add_Iso_Image_Config(&pc, &made.info);
    free(conf.pIsoImgFilePath);
    if (rc == ISOPROFILE_ERR_NO_SPACE) {
        const SizesApart f = human_bytes_apart(
            free_bytes(dest), bytes_of_kb(size_class_kb(size_class_of(conf.lmtSize))));
        throw Failure{kNoSpace, "not enough free space on " + isoprofile::volume_of(dest) + ": " +
                                    f.first + " free, " + f.second + " needed for a " +
                                    size_class_word(conf.lmtSize) + " image"};
    }
    if (rc < 0) {
        const std::string why = why_not_writable(dest);
        throw Failure{kDestination,
                      "cannot create a profile for " + dest + ": " +
                          (why.empty() ? "its volume's profile folder cannot be made" : why)};
    }
    made.destination = dest;
    made.size_class = conf.lmtSize;
    warn_same_image_name(a.name, dest, made.info.profilePath, &made.warnings);
    if (a.options[ImageOption::Udf] == false && !udf_kept_warning(conf).empty())
        made.warnings.push_back(udf_kept_warning(conf));
    if (!source) return made;
    // A copy is a whole profile: its selection is saved at once, so that it is kept
    // like any saved profile. The library does not report a failed restore.
    const std::string tree = files_of(made.info).staging_tree();
    const SavedArchive saved = read_saved_archive(*source);
    const bool had_selection = saved.exists;
    std::string failure;
    if (had_selection && saved.entries > 0 &&
        (access(tree.c_str(), F_OK) != 0 || folder_is_empty(tree))) {
        failure = "the saved selection of " + std::string(source->displayName) +
                  " could not be restored into the copy" +
                  (saved.damage.empty() ? "" : ": " + saved.damage);
    } else if (LIB_Save_Iso_Image_Vpath(&made.info) != 0) {
        failure = "the copy's selection could not be saved (the volume is full or not writable)";
    }
    if (!failure.empty()) {
        remove_made_profile(made.info);
        throw Failure{kFailed, failure + "; no copy was made"};
    }
    inherit_checksums_setting(*source, made.info);
    set_recovery_setting(made.info, recovery_setting(*source));
    if (!had_selection)
        made.warnings.push_back(std::string(source->displayName) +
                                " was never saved: the copy starts with an empty selection");
    return made;
}

Created copy_profile(const Profile &profile, const CreateOptions &o) {
    const IsoImgInfo &source = profile.info();
    // A damaged selection is said as such, before anything is made.
    const SavedArchive saved = read_saved_archive(source);
    if (!saved.not_allowed.empty())
        throw Failure{kFailed, std::string(source.displayName) + ": " +
                                   not_allowed_words(saved.not_allowed) + "; no copy was made"};
    if (!saved.damage.empty())
        throw Failure{kFailed, "the saved selection of " + std::string(source.displayName) +
                                   " is damaged: " + saved.damage + "; no copy was made"};
    const Config &src = profile.config();
    if (!src.ok())
        throw Failure{kMissing, std::string(source.displayName) + ": configuration unreadable"};
    if (!o.dest_given && src.destination.empty())
        throw Failure{kUsage, std::string(source.displayName) +
                                  " has no destination folder to copy; give " +
                                  setting(Setting::Destination)};
    return create_profile(o, &source, &src.conf, o.dest_given ? o.dest : src.destination);
}

AddReport add_source(const Profile &profile, const std::string &s, const std::string &given,
                     bool replace, bool keep_all) {
    const IsoImgInfo &info = profile.info();
    const std::string tree = profile.files().staging_tree();
    struct stat st;
    if (lstat(s.c_str(), &st) != 0 && stat(s.c_str(), &st) != 0)
        throw Failure{kMissing, "source " + given + " does not exist"};
    if (S_ISLNK(st.st_mode) && stat(s.c_str(), &st) != 0)
        throw Failure{kMissing, "source " + given + " is a link to something that does not exist"};
    if (access(tree.c_str(), F_OK) != 0)
        throw Failure{kMissing, "cannot add " + given + ": " + info.displayName +
                                    " has no staging tree (restore it with: " +
                                    step(Step::Revert, &info) + ")"};
    char *real = realpath(s.c_str(), nullptr);
    const std::string where = real ? real : s;
    free(real);
    if (!isoprofile::on_mounted_volume(where))
        throw Failure{kMissing, "cannot add " + given +
                                    ": only folders and files on the mounted data volumes (" +
                                    isoprofile::kVolumesRoot + "/<volume>/...) can be selected"};
    if (isoprofile::in_profile_root(where))
        throw Failure{kMissing, "cannot add " + given + ": it is in the profiles' own folder"};
    if (read_only(tree))
        throw Failure{kFailed, "cannot add " + given + ": the volume " +
                                   isoprofile::volume_of(tree) + " that holds " + info.displayName +
                                   " is read-only"};
    if (access(tree.c_str(), W_OK) != 0)
        throw Failure{kFailed, "cannot add " + given + ": no permission to change " +
                                   info.displayName + " (" + tree + "); run as its owner"};
    // One change of the tree at a time: a restore or a save waits, and a launch's
    // walk takes the tree before or after the add, whole.
    const isoprofile::TreeLock lock(files_of(info).dir, files_of(info).name,
                                    isoprofile::TreeLock::Exclusive);
    // A deletion of the profile while its sources are mirrored: the staging tree
    // the mirror works in is then no longer the profile's.
    struct stat before;
    if (stat(tree.c_str(), &before) != 0)
        throw Failure{kMissing, "cannot add " + given + ": " + info.displayName + " is gone"};
    if (access(where.c_str(), R_OK) != 0)
        throw Failure{kFailed, "cannot add " + given + ": no permission to read it"};
    const auto deleted_meanwhile = [&] {
        struct stat after;
        return stat(tree.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
               after.st_ino != before.st_ino || access(profile.files().config().c_str(), F_OK) != 0;
    };
    const Failure deleted{kMissing, "cannot add " + given + ": " + info.displayName +
                                        " was deleted while it was being added to"};
    // Nothing of a source the mirror could make only in part.
    const std::string base = where.substr(where.rfind('/') + 1);
    const int top = open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string too_long = top >= 0 ? too_long_path(top, where, tree.size() + 1 + base.size())
                                 : (tree + "/" + base).size() >= PATH_MAX ? where
                                                                          : "";
    if (!too_long.empty())
        throw Failure{kFailed, "cannot add " + given +
                                   ": the path is longer than the system allows: " + too_long +
                                   "; nothing of it was added"};
    AddReport report;
    try {
        report = mirror_source(info, s, where, given, replace, keep_all);
    } catch (const Failure &) {
        if (deleted_meanwhile()) throw deleted;
        throw;
    }
    if (deleted_meanwhile()) throw deleted;
    return report;
}

namespace {

// The bytes of the archive of the staging tree, as tar writes it (headers only: the
// tree holds folders and links); 0 when unknown.
uint64_t archive_bytes(const IsoImgInfo &info) {
    char *dir = shell_string_encode(info.profilePath);
    char *name = shell_string_encode(info.isoImgName);
    const std::string cmd =
        dir && name ? std::string("cd ") + dir + " && tar -cf - -- " + name + " 2>/dev/null | wc -c"
                    : "";
    free(dir);
    free(name);
    if (cmd.empty()) return 0;
    unsigned long long bytes = 0;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        if (fscanf(p, "%llu", &bytes) != 1) bytes = 0;
        pclose(p);
    }
    return bytes;
}

} // namespace

void save_selection(const Profile &profile) {
    const IsoImgInfo &info = profile.info();
    if (LIB_Save_Iso_Image_Vpath(&info) == 0) return;
    if (access(profile.files().staging_tree().c_str(), F_OK) != 0)
        throw Failure{kMissing, std::string(info.displayName) + " has no staging tree to save"};
    // The archive's part file is gone with the failure, and its room is free again.
    const uint64_t need = archive_bytes(info), free = free_bytes(info.profilePath);
    if (need > free && !read_only(info.profilePath))
        throw Failure{kNoSpace, std::string(info.displayName) +
                                    ": the selection could not be saved (no space left on " +
                                    isoprofile::volume_of(info.profilePath) + ": " +
                                    human_bytes(free) + " free, " + human_bytes(need) +
                                    " needed); the last saved selection is kept"};
    const std::string why = why_not_writable(info.profilePath);
    // Full, or with less room than a new archive of about the last one's size needs.
    struct stat last;
    const uint64_t last_size = stat(profile.files().archive().c_str(), &last) == 0
                                   ? static_cast<uint64_t>(last.st_size)
                                   : 0;
    const bool full =
        volume_full(info.profilePath) || free_bytes(info.profilePath) < 2 * last_size + (1u << 20);
    // A volume with room that may be written: tar saw the selection change while
    // it read it (another change at the same moment). Once more, then say so.
    if (why.empty() && !full && LIB_Save_Iso_Image_Vpath(&info) == 0) return;
    throw Failure{full ? kNoSpace : kFailed,
                  std::string(info.displayName) + ": the selection could not be saved (" +
                      (!why.empty() ? why
                       : full       ? "the volume is full"
                                    : "it changed while it was being saved; save again") +
                      "); the last saved selection is kept"};
}

void revert_selection(const Profile &profile) {
    const IsoImgInfo &info = profile.info();
    if (LIB_Save_Mdify_Iso_Image_Config(&info) == 0) return;
    if (isoprofile::saved_selection_in(profile.files()) == isoprofile::SavedSelection::None)
        throw Failure{kMissing, std::string(info.displayName) +
                                    " was never saved: nothing to restore, nothing changed"};
    const std::string not_allowed = read_saved_archive(info).not_allowed;
    if (!not_allowed.empty())
        throw Failure{kFailed,
                      std::string(info.displayName) + ": its saved selection cannot be restored: " +
                          not_allowed_words(not_allowed) + "; the staging tree was left as it was"};
    // The restore extracts a second copy beside the staging tree before it
    // replaces it: a whole archive fails only where that copy cannot be written.
    if (archive_reads_whole(profile.files().archive())) {
        const std::string why = why_not_writable(info.profilePath);
        throw Failure{why.empty() || volume_full(info.profilePath) ? kNoSpace : kFailed,
                      std::string(info.displayName) + ": its saved selection cannot be restored: " +
                          (why.empty() ? "no room on " + isoprofile::volume_of(info.profilePath) +
                                             " for a second copy of the selection while it is "
                                             "restored (" +
                                             human_bytes(free_bytes(info.profilePath)) + " free)"
                                       : why) +
                          "; the staging tree was left as it was"};
    }
    throw Failure{kFailed, std::string(info.displayName) +
                               ": its saved selection cannot be read whole; the staging tree was "
                               "left as it was"};
}

// Whether the folder is still the one seen before (a profile created meanwhile
// may take the name of one just deleted: its id is the second it was made in).
bool same_folder(const std::string &dir, const struct stat &before) {
    struct stat now;
    return stat(dir.c_str(), &now) == 0 && now.st_dev == before.st_dev &&
           now.st_ino == before.st_ino;
}

bool delete_profile(Catalogue &cat, int index) {
    const std::string dir = cat[index].profilePath, name = cat[index].displayName;
    // The build first: its job would otherwise go on in a profile that is gone.
    const bool stopped = stop_build(cat[index]) == StopOutcome::Stopped;
    struct stat before;
    const bool seen = stat(dir.c_str(), &before) == 0;
    LIB_Del_Iso_Image_Profile(cat.items(), cat.count_ptr(), index);
    if (seen && same_folder(dir, before) && listed(dir))
        throw Failure{kFailed, "profile " + name + " was not deleted: " + why_not_removed(dir)};
    return stopped;
}

int delete_all_profiles(Catalogue &cat) {
    std::vector<std::string> dirs;
    int stopped = 0;
    for (int i = 0; i < cat.count(); ++i) {
        dirs.push_back(cat[i].profilePath);
        stopped += stop_build(cat[i]) == StopOutcome::Stopped;
    }
    LIB_Del_ALL_Iso_Image_Profile_List(cat.items(), cat.count_ptr());
    std::string left;
    for (const std::string &d : dirs)
        if (listed(d)) left += "\n  " + d + ": " + why_not_removed(d);
    if (!left.empty()) throw Failure{kFailed, "some profiles were not deleted:" + left};
    return stopped;
}

Estimate estimate_profile(const Profile &profile) {
    return EstimateInBackground(profile).get();
}

EstimateInBackground::EstimateInBackground(const Profile &profile)
    : profile_(profile), has_tree_(access(profile.files().staging_tree().c_str(), F_OK) == 0) {
    if (!has_tree_) return;
    dry_run_ = std::make_unique<DryRun>(profile.info(), true);
    try {
        starting_ = std::thread([this] {
            try {
                dry_run_->start();
            } catch (...) {
                // Not started: get() says the dry run gave no size.
            }
        });
    } catch (const std::system_error &) {
        dry_run_->start(); // no thread to be had: here and now
    }
}

EstimateInBackground::~EstimateInBackground() {
    if (starting_.joinable()) starting_.join();
}

Estimate EstimateInBackground::get() {
    // A build uses the staging tree up; without it genisoimage has nothing to measure.
    const IsoImgInfo &info = profile_.info();
    if (!has_tree_)
        throw Failure{kMissing, std::string(info.displayName) +
                                    " has no staging tree to measure (restore it with: " +
                                    step(Step::Revert, &info) + ")"};
    if (starting_.joinable()) starting_.join();
    // One dry run: its figure, or its own words when it gives none.
    const uint64_t size_kb = dry_run_->kilobytes();
    if (size_kb == 0)
        throw Failure{kFailed, "the size of " + std::string(info.displayName) +
                                   " cannot be estimated: " + dry_run_->failed()};
    Estimate e;
    e.image_bytes = bytes_of_kb(size_kb);
    e.free_bytes = free_bytes(info.profilePath);
    e.size_class_bytes = bytes_of_kb(size_class_kb(profile_.size_class()));
    // The launch's own comparison (kilobytes against free KiB), without a second dry run.
    e.fits_free_space = e.free_bytes / 1024 >= size_kb;
    e.volume = isoprofile::volume_of(info.profilePath);
    e.size_class = size_class_word(profile_.size_class());
    return e;
}

nlohmann::json estimate_json(const Estimate &e) {
    return {{"imageBytes", e.image_bytes},
            {"freeBytes", e.free_bytes},
            {"volume", e.volume},
            {"sizeClass", e.size_class},
            {"sizeClassBytes", e.size_class_bytes},
            {"fitsFreeSpace", e.fits_free_space},
            {"fitsSizeClass", e.image_bytes <= e.size_class_bytes}};
}

std::string does_not_fit(const DiscFit &fit) {
    if (fit.fits) return "";
    return ", larger than a " + fit.disc + " (" +
           human_bytes_apart(fit.image_bytes, fit.disc_bytes).second +
           "): it does not fit the disc";
}

DiscFit built_image_fit(const Profile &profile) {
    DiscFit fit;
    fit.disc = size_class_word(profile.size_class());
    fit.disc_bytes = bytes_of_kb(size_class_kb(profile.size_class()));
    const std::string &destination = profile.destination();
    struct stat st;
    if (destination.empty() || stat(profile.files().image_in(destination).c_str(), &st) != 0)
        return fit;
    fit.image_bytes = static_cast<uint64_t>(st.st_size);
    fit.fits = fit.image_bytes <= fit.disc_bytes;
    return fit;
}

bool start_build(const Profile &profile, bool oversize, bool checksums,
                 const std::function<bool()> &interrupted) {
    const IsoImgInfo &info = profile.info();
    const std::string name = info.displayName;
    auto stop_if_asked = [&] {
        if (interrupted && interrupted())
            throw Failure{kInterrupted, "interrupted before the launch: no build was started"};
    };
    if (read_status(profile).status == ISOPROFILE_STATUS_CREATING)
        throw Failure{kBuildRunning, "a build of " + name +
                                         " is already running (follow it with: " +
                                         step(Step::FollowBuild, &info) + ")"};
    const std::string tree = profile.files().staging_tree();
    if (access(tree.c_str(), F_OK) != 0)
        throw Failure{kMissing, name + " has no staging tree (restore it with: " +
                                    step(Step::Revert, &info) + ")"};
    if (selection_empty(info))
        throw Failure{kNothingSelected, "nothing selected: add folders or files first"};
    if (!profile.config().ok() || !isoprofile::options_allowed(profile.config().conf))
        explain_missing(profile);
    // The disc check: the walk's upper bound settles most selections; only when
    // it does not, the dry run. A dry run that gives no size leaves the refusal
    // to the launch, which says why. The same walk tells whether the selection
    // changed since it was saved.
    struct timespec saved_time;
    const bool saved = saved_at(info, saved_time);
    const isoprofile::StagingWalk walk =
        walk_staging_tree_in_threads(tree, saved ? &saved_time : nullptr);
    const uint64_t disc_kb = size_class_kb(profile.size_class());
    if (!oversize && !(walk.confined && walk.bound_kb <= disc_kb)) {
        Estimate e;
        try {
            e = estimate_profile(profile);
        } catch (const Failure &) {
        }
        if (e.image_bytes > e.size_class_bytes) {
            const SizesApart f = human_bytes_apart(e.image_bytes, e.size_class_bytes);
            throw Failure{kTooBig, "the image of " + name + " (" + f.first + ") is larger than a " +
                                       e.size_class + " (" + f.second +
                                       "): it does not fit the disc; split it into discs (" +
                                       step(Step::Split, &info) +
                                       "), remove files, choose a larger disc size, or build it "
                                       "anyway (" +
                                       step(Step::Oversize, &info) + ")"};
        }
    }
    const std::vector<std::string> changed = changed_since_recovery(info);
    if (!changed.empty())
        throw Failure{kBuildFailed,
                      changed.front() +
                          (changed.size() > 1
                               ? " (and " + std::to_string(changed.size() - 1) + " more)"
                               : "") +
                          " changed since the set's recovery data was made: the "
                          "data would not rebuild it; split the source profile "
                          "again (delete this set's profiles first)"};
    // The list goes into the build's snapshot, never into the selection: a link
    // that earlier versions put into the staging tree goes.
    drop_checksum_list(info);
    if (checksums_setting(info)) refuse_list_name_taken(info);
    // What the user sees is what is built, and what the profile keeps. A walk
    // that stopped at an entry the launch refuses did not see them all.
    const bool saved_first =
        !saved ||
        (walk.confined ? unsaved_changes(info, walk.changed, saved_time) : unsaved_changes(info));
    stop_if_asked();
    if (saved_first) save_selection(profile);
    // Last before the launch: once a build runs, an interrupt ends only the following.
    stop_if_asked();
    if (checksums) request_checksum_list(info);
    const int rc = LIB_Create_ISO_Image(&info);
    if (rc == ISOPROFILE_ERR_BUILD_RUNNING)
        throw Failure{kBuildRunning, "a build of " + name +
                                         " is already running (follow it with: " +
                                         step(Step::FollowBuild, &info) + ")"};
    if (rc == ISOPROFILE_ERR_NO_SPACE) {
        const uint64_t need_kb = LIB_Get_Iso_Image_Size(&info);
        // The image is written beside the profile and linked into a destination on
        // its volume, or written straight into a destination on another volume:
        // that volume is the one that lacks the room.
        std::string where = info.profilePath;
        const std::string &dest = profile.destination();
        struct stat profile_st, dest_st;
        if (!dest.empty() && stat(where.c_str(), &profile_st) == 0 &&
            stat(dest.c_str(), &dest_st) == 0 && profile_st.st_dev != dest_st.st_dev)
            where = dest;
        const SizesApart f = human_bytes_apart(free_bytes(where), bytes_of_kb(need_kb));
        throw Failure{kNoSpace, "not enough free space on " + isoprofile::volume_of(where) + ": " +
                                    f.first + " free, " + f.second + " needed"};
    }
    if (rc == ISOPROFILE_ERR_MISSING) explain_missing(profile);
    if (rc == ISOPROFILE_ERR_DESTINATION)
        throw Failure{kDestination,
                      "the destination folder " + profile.destination() + " of " +
                          info.displayName +
                          " is not a folder on a mounted volume (it is gone, a link "
                          "or a file stands on its way, or its volume is not mounted)"};
    if (rc != 0) {
        const std::string why = why_not_writable(info.profilePath);
        throw Failure{
            volume_full(info.profilePath) ? kNoSpace : kFailed,
            "the build could not be started: " +
                (why.empty() ? "the preparation command ended with " + std::to_string(rc) : why)};
    }
    return saved_first;
}

BuildStatus poll_build(const Profile &profile, int percentage, bool read_building) {
    const IsoImgInfo &info = profile.info();
    BuildStatus s;
    s.percentage = percentage;
    const int rc = LIB_Get_Iso_Image_Percentage(&info, &s.percentage);
    // A poll that finds the build running stores nothing: a status read as
    // building just before still holds.
    const bool running = rc == 0 && s.percentage >= 0 && s.percentage < 100;
    const int stored = read_building && running ? ISOPROFILE_STATUS_CREATING
                                                : LIB_Get_Create_ISO_Img_Status(&info);
    s.status = stored;
    if (s.status < 0) return s;
    // The poll's answer is drawn from the job lock and the log's final line; the
    // stored status may not follow it (another user's profile, a read-only volume).
    s.status = s.percentage == 100          ? ISOPROFILE_STATUS_BUILT
               : rc < 0 || s.percentage < 0 ? ISOPROFILE_STATUS_NO_IMAGE
                                            : ISOPROFILE_STATUS_CREATING;
    s.recorded = stored == s.status;
    return s;
}

BuildStatus read_status(const Profile &profile) {
    const IsoImgInfo &info = profile.info();
    BuildStatus s;
    s.status = profile.config().status;
    if (s.status < 0)
        throw Failure{kMissing, std::string(info.profilePath) + ": status unreadable"};
    s.percentage = s.status == ISOPROFILE_STATUS_BUILT ? 100 : -1;
    if (s.status == ISOPROFILE_STATUS_CREATING) {
        s = poll_build(profile, 0, true);
        if (s.status < 0)
            throw Failure{kMissing, std::string(info.profilePath) + ": status unreadable"};
    }
    // "no image" with the stop's note: the build was stopped (build_was_stopped,
    // the status being read already).
    s.stopped = s.status == ISOPROFILE_STATUS_NO_IMAGE &&
                access(profile.files().stop_note().c_str(), F_OK) == 0;
    return s;
}

std::string status_text(const BuildStatus &s) {
    return status_word(s.status) + (s.stopped ? " (stopped)" : "");
}

std::string why_not_recorded(const Profile &profile) {
    const IsoImgInfo &info = profile.info();
    const std::string config = profile.files().config();
    if (read_only(info.profilePath))
        return "the volume " + isoprofile::volume_of(info.profilePath) + " is read-only";
    if (access(config.c_str(), W_OK) != 0 || access(info.profilePath, W_OK) != 0)
        return "no permission to change " + config;
    return "it could not be written to " + config;
}

nlohmann::json profile_json(const Profile &profile) {
    BuildStatus s;
    s.status = -1;
    try {
        s = read_status(profile);
    } catch (const Failure &) {
    }
    return profile_json(profile, s);
}

// The build's job is in its checksum pass: the log's last line is one of its
// progress lines.
bool in_checksum_pass(const Profile &profile) {
    std::ifstream log(profile.files().progress_log(), std::ios::binary);
    if (!log) return false;
    log.seekg(0, std::ios::end);
    const std::streamoff size = log.tellg();
    const std::streamoff from = size > 256 ? size - 256 : 0;
    log.seekg(from);
    std::string tail(static_cast<size_t>(size - from), '\0');
    log.read(&tail[0], static_cast<std::streamsize>(tail.size()));
    while (!tail.empty() && tail.back() == '\n')
        tail.pop_back();
    const std::string words = isoprofile::kChecksumPassWords;
    return tail.size() >= words.size() &&
           tail.compare(tail.size() - words.size(), words.size(), words) == 0;
}

nlohmann::json profile_json(const Profile &profile, BuildStatus s) {
    const IsoImgInfo &info = profile.info();
    const Config &o = profile.config();
    const bool readable = s.status >= 0 && o.ok();
    if (!readable) s.status = -1;
    const DiscFit fit = s.status == ISOPROFILE_STATUS_BUILT ? built_image_fit(profile) : DiscFit{};
    nlohmann::json j = {
        {"displayName", info.displayName[0] ? info.displayName : info.profilePath},
        {"id", info.profileId},
        {"name", info.isoImgName},
        {"status", status_word(s.status)},
        {"statusText", status_text(s) + (fit.fits ? "" : " (too big for a " + fit.disc + ")")},
        {"stopped", readable && s.stopped},
        {"fitsDisc", fit.fits},
        {"percentage",
         readable && s.percentage >= 0 ? nlohmann::json(s.percentage) : nlohmann::json()},
        {"sizeClass", readable ? size_class_word(profile.size_class()) : ""},
        {"destination", o.destination},
        {"directory", info.profilePath}};
    // A running build's pass: the checksums of its files, or the image itself.
    if (s.status == ISOPROFILE_STATUS_CREATING)
        j["phase"] = in_checksum_pass(profile) ? "checksums" : "image";
    // An image built larger than its disc ("oversize"): said with both figures.
    const std::string note = does_not_fit(fit);
    if (!note.empty()) j["doesNotFit"] = note.substr(2);
    return j;
}

namespace {

// A line of genisoimage's log that reports progress or figures, not a fault (nor
// the warning it gives with every -f).
bool progress_line(const std::string &line) {
    static const char *const kNotes[] = {"% done",
                                         "Total ",
                                         "Path table size",
                                         "Max brk space",
                                         "Done with:",
                                         "Writing:",
                                         "Scanning ",
                                         "Using ",
                                         "Size of boot image",
                                         "extents written",
                                         "Create iso image last status",
                                         "-follow-links does not always work"};
    for (const char *n : kNotes)
        if (line.find(n) != std::string::npos) return true;
    return false;
}

// Faults that come from a name or file of the selection: check finds each one
// before a build, with the entry and how to mend it.
bool check_finds(const std::string &line) {
    static const char *const kCauses[] = {
        "Incorrectly encoded", "Joliet",         "too deep",
        "Invalid node",        "File too large", "Value too large",
        "allow-limited-size",  "same name",      "ISO9660 name"};
    for (const char *c : kCauses)
        if (line.find(c) != std::string::npos) return true;
    return false;
}

} // namespace

std::string failure_report(const Profile &profile) {
    const IsoImgInfo &info = profile.info();
    const std::string path = profile.files().progress_log();
    if (access(profile.files().stop_note().c_str(), F_OK) == 0)
        return "build stopped: the previous image, if any, stays";
    std::ifstream log(path);
    std::string line, last;
    std::vector<std::string> said; // genisoimage's (and the job helper's) own words
    bool checkable = false;
    while (std::getline(log, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty()) continue;
        last = line;
        if (progress_line(line)) continue;
        said.push_back(line);
        checkable = checkable || check_finds(line);
    }
    // The final status line: "Create iso image last status : N".
    const size_t colon = last.rfind(':');
    const std::string code =
        last.find("last status") != std::string::npos && colon != std::string::npos
            ? last.substr(colon + 1)
            : "";
    std::string text = "build failed: ";
    if (said.empty()) {
        text += code.empty() ? "the job ended without a status"
                             : "genisoimage ended with status" + code + " and said nothing";
    } else {
        // The last lines, and whose they are: the job helper's (placing the image)
        // begin with its name.
        const size_t from = said.size() > 4 ? said.size() - 4 : 0;
        bool helper = false;
        for (size_t i = from; i < said.size(); ++i)
            helper = helper || said[i].rfind("isoprofile-job", 0) == 0;
        const std::string who = helper ? "the build's job" : "genisoimage";
        text += (from ? who + "'s last words" : who + " said") +
                (code.empty() ? "" : " (status" + code + ")") + ":";
        for (size_t i = from; i < said.size(); ++i)
            text += "\n  " + said[i];
    }
    if (checkable)
        text += "\n  a name or file of the selection stops genisoimage; " +
                step(Step::Check, &info) + " names it and how to mend it";
    return text + "\n  log: " + path;
}

std::vector<std::string> skipped_files(const Profile &profile) {
    std::ifstream log(profile.files().progress_log());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(log, line))
        if (line.find("ignoring") != std::string::npos ||
            line.find("Invalid node") != std::string::npos)
            lines.push_back(line);
    return lines;
}

void clean_work_dir(const Profile &profile) {
    const IsoImgInfo &info = profile.info();
    // The work directory holds the evidence of a build not followed to its end:
    // the outcome is settled from it first, and a build still at work keeps it.
    if (LIB_Get_Create_ISO_Img_Status(&info) == ISOPROFILE_STATUS_CREATING) {
        const BuildStatus now = poll_build(profile, 0);
        if (now.status == ISOPROFILE_STATUS_CREATING)
            throw Failure{kBuildRunning, "the build of " + std::string(info.displayName) +
                                             " is still running; its work directory is kept"};
        if (!now.recorded)
            throw Failure{kFailed, "the work directory of " + std::string(info.displayName) +
                                       " is kept: the build has ended (" + status_word(now.status) +
                                       ") but its outcome cannot be "
                                       "recorded: " +
                                       why_not_recorded(profile)};
    }
    if (LIB_Clean_Tmp_Status(&info) != 0)
        throw Failure{kFailed, "the work directory of " + std::string(info.displayName) +
                                   " could not be removed (" + profile.files().work_dir() + ")"};
}

} // namespace frontend
