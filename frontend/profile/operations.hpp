// SPDX-License-Identifier: MIT
// What the front ends (the command-line tool and the web back end) do to
// profiles, through the public interface only. Each operation either does its
// work or throws Failure with the reason; none prints. Warnings come back as
// text for the front end to show its own way.
#pragma once

#include "adding.hpp"
#include "catalogue.hpp"
#include "failure.hpp"
#include "isoprofile.h"
#include "options.hpp"
#include "profile.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace frontend {

// A new profile's settings. The options are those given; the rest are on (a
// dvd, UTF-8 Joliet names) or, for a copy, the source profile's, as is its
// destination.
struct CreateOptions {
    std::string name, dest;
    ImageOptions options;
    bool dest_given = false;
    bool json = false;
};

struct Created {
    IsoImgInfo info;
    std::string destination;
    int size_class = 0;
    std::vector<std::string> warnings;
};

// The destination as an absolute, resolved folder on a data volume, writable and
// with a UTF-8 name; throws kDestination with the reason.
std::string checked_destination(const std::string &given);

// Refuses (kUsage) a name no image can have, saying what an image name may hold.
void check_image_name(const std::string &name);
// Creates a profile, or a copy of source (inherited: the source's options).
Created create_profile(const CreateOptions &o, const IsoImgInfo *source,
                       const IsoImgConf *inherited, const std::string &dest_folder);
// copy SOURCE: the source's destination unless o gives one.
Created copy_profile(const Profile &source, const CreateOptions &o);

// Mirrors one source (an absolute path on a data volume) into the staging tree;
// given is the source as the user named it, for messages. Litter is left out
// unless keep_all; the report names what was left out or changed.
AddReport add_source(const Profile &profile, const std::string &source, const std::string &given,
                     bool replace, bool keep_all = false);
void save_selection(const Profile &profile);
void revert_selection(const Profile &profile);
// Deletes the profile at index of cat, stopping its build first; true when a
// build was stopped. Throws when the profile is still listed after.
bool delete_profile(Catalogue &cat, int index);
// Deletes every profile of cat, stopping their builds first; the number of builds
// stopped. Throws naming the profiles still listed after.
int delete_all_profiles(Catalogue &cat);

class DryRun;

struct Estimate {
    uint64_t image_bytes = 0, free_bytes = 0, size_class_bytes = 0;
    std::string volume, size_class;
    bool fits_free_space = false;
};
// The dry run's figures; throws with genisoimage's reason when it gives none.
Estimate estimate_profile(const Profile &profile);
// The same, its walk and dry run begun at once in the background, so that
// other work (the names' probe of show) goes on meanwhile; get() waits for it
// and gives or throws what estimate_profile would. The library is called in the
// constructor's thread and in get()'s only.
class EstimateInBackground {
  public:
    explicit EstimateInBackground(const Profile &profile);
    ~EstimateInBackground();
    EstimateInBackground(const EstimateInBackground &) = delete;
    EstimateInBackground &operator=(const EstimateInBackground &) = delete;
    Estimate get();

  private:
    const Profile profile_;
    bool has_tree_;
    std::unique_ptr<DryRun> dry_run_;
    std::thread starting_;
};
// The figures as the front ends' JSON gives them, in bytes.
nlohmann::json estimate_json(const Estimate &e);

// The image against the profile's disc: an image larger than its disc class.
struct DiscFit {
    bool fits = true;
    uint64_t image_bytes = 0, disc_bytes = 0;
    std::string disc; // the size class word
};
// ", larger than a cd (619.9 MiB): it does not fit the disc", or "" when it fits.
std::string does_not_fit(const DiscFit &fit);
// The built image in the profile's destination against its disc.
DiscFit built_image_fit(const Profile &profile);

// Builds what the user sees: refuses a missing selection (kMissing), an empty one
// (kNothingSelected) and, unless oversize, an image larger than its disc
// (kTooBig); saves unsaved changes first; then launches. Throws kBuildRunning,
// kNoSpace, kMissing (with why) or kFailed. True when the selection was saved first.
// With checksums (or the profile's setting), the build's job hashes the files of
// its snapshot first into the list the image carries at its root (SHA256SUMS).
// interrupted: whether the user asked to stop (Ctrl-C), asked before the save and
// just before the launch; when it holds, nothing is launched and kInterrupted is
// thrown.
bool start_build(const Profile &profile, bool oversize, bool checksums = false,
                 const std::function<bool()> &interrupted = {});

// A profile's creation status and, while building or built, its percentage (-1
// otherwise). Only a build in progress is polled: reading changes nothing.
// stopped: the build before was stopped (status "no image").
struct BuildStatus {
    int status = 0;
    int percentage = -1;
    bool stopped = false;
    bool recorded = true; // the stored status says the same
};
// From the creation status the profile was read with.
BuildStatus read_status(const Profile &profile);
// The status as the front ends show it: "no image (stopped)" for a stopped build.
std::string status_text(const BuildStatus &s);
// One poll of a build: its state as the poll decided it from the job's lock and
// the log's final line, whether or not the status could be stored. status < 0:
// the status cannot be read (the profile is gone).
// read_building: the stored status was read as building just before.
BuildStatus poll_build(const Profile &profile, int percentage, bool read_building = false);
// Why an outcome could not be stored in the profile.
std::string why_not_recorded(const Profile &profile);
// A running build's job is in its checksum pass (before genisoimage).
bool in_checksum_pass(const Profile &profile);

// A profile as both front ends' JSON gives it: names, id, directory, status
// word and text, whether a failed build was stopped, percentage (null unless
// building or built), whether a built image fits its disc (and, when not,
// doesNotFit with both figures), size class and destination. A profile whose configuration cannot
// be read is "unreadable".
nlohmann::json profile_json(const Profile &profile);
// The same with its status already read (read_status; status -1: unreadable).
nlohmann::json profile_json(const Profile &profile, BuildStatus status);

// For an ended build: what genisoimage's log says went wrong (failed), or the
// lines of files it left out (built).
std::string failure_report(const Profile &profile);
std::vector<std::string> skipped_files(const Profile &profile);

void clean_work_dir(const Profile &profile);

} // namespace frontend
