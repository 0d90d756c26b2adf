// SPDX-License-Identifier: MIT
// The names probe: a copy of the staging tree's names (shadow_tree.hpp) written
// by genisoimage in a scratch folder (scratch_folder.hpp), then each view of
// that image read (image_records.hpp, image_view.hpp) and matched to the
// selection (view_matching.hpp).
#include "probe.hpp"
#include "genisoimage_trial.hpp"
#include "image_records.hpp"
#include "image_view.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "scratch_folder.hpp"
#include "shadow_tree.hpp"
#include "view_matching.hpp"
#include "volumes.hpp"
#include "words.hpp"

#include <exception>
#include <functional>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace frontend {

namespace {

std::string no_room_text(const std::string &where) {
    return "no room for it on " + isoprofile::volume_of(where) + " (" +
           human_bytes(free_bytes(where)) + " free)";
}

// Work done in a thread of its own until finish() (or the end of the scope), or
// right away where no thread can be had.
class Beside {
  public:
    explicit Beside(const std::function<void()> &work) {
        try {
            thread_ = std::thread([this, work] {
                try {
                    work();
                } catch (...) {
                    failed_ = std::current_exception();
                }
            });
        } catch (const std::system_error &) {
            work();
        }
    }
    ~Beside() {
        if (thread_.joinable()) thread_.join();
    }
    Beside(const Beside &) = delete;
    Beside &operator=(const Beside &) = delete;
    // Waits for the work; what it threw, thrown here.
    void finish() {
        if (thread_.joinable()) thread_.join();
        if (failed_) std::rethrow_exception(failed_);
    }

  private:
    std::thread thread_;
    std::exception_ptr failed_;
};

} // namespace

Probe probe_views(const IsoImgInfo &info) {
    Probe p;
    char *opts = LIB_Get_Iso_Image_Option(&info, ISOPROFILE_OPTIONS_BUILD, nullptr);
    const std::string options = opts ? opts : "";
    free(opts);
    if (options.empty()) {
        p.not_run = "the profile's options cannot be read";
        return p;
    }
    const std::string root = isoprofile::files::files_of(info).staging_tree();
    ScratchFolder folder(info, ScratchUse::Probe);
    if (!folder.made()) {
        p.no_room = folder.no_room();
        p.not_run = p.no_room ? no_room_text(info.profilePath)
                              : "no folder could be made for it, in the profile or in /tmp";
        return p;
    }
    const std::string dir = folder.path();
    const std::string tree = dir + "/t", image = dir + "/probe.iso";
    std::vector<std::string> paths;
    std::set<std::string> folders, without;
    Numbered numbered{paths, {}, {}};
    for (int round = 0;; ++round) {
        p.refused.clear();
        remove_tree(tree);
        if (mkdir(tree.c_str(), 0700) != 0 || !shadow_tree(root, tree, without, paths, folders)) {
            // Seen before the copy goes, which gives its room back.
            p.no_room = volume_full(dir);
            p.not_run =
                p.no_room ? no_room_text(dir) : "the selection's names could not be copied for it";
            return p;
        }
        // Every entry's slot in the names, made while genisoimage runs: the views
        // are then read side by side, each writing its own fields of entries that
        // all exist beforehand.
        Beside slots([&] {
            p.names.clear();
            numbered.names.assign(paths.size(), nullptr);
            numbered.folder.assign(paths.size(), false);
            for (size_t i = 0; i < paths.size(); ++i) {
                numbered.names[i] = &p.names[paths[i]];
                numbered.folder[i] = folders.count(paths[i]) != 0;
            }
        });
        const Trial trial = genisoimage_trial(dir, options, "probe.iso");
        slots.finish();
        if (trial.ran) break;
        p.no_room = trial.no_room;
        p.refused = trial.refused;
        bool new_name = false;
        for (const std::string &name : trial.bad_names)
            if (without.insert(name).second) {
                p.refused_names.push_back(name);
                new_name = true;
            }
        if (p.no_room || !new_name || round >= 8) {
            if (p.refused.empty()) p.refused.push_back("genisoimage failed and said nothing");
            if (p.no_room) p.not_run = no_room_text(dir);
            p.names.clear();
            return p;
        }
    }
    p.refused.clear();
    // The image holds the copy's entries, and without Rock Ridge a folder of
    // relocated ones with a stand-in for each; no more.
    const size_t most = 2 * paths.size() + 1;
    // The views are read in threads of their own; the names' copy goes meanwhile.
    bool rr_unreadable = false, iso_unreadable = false;
    auto rock_ridge = [&] {
        // Rock Ridge through libisofs, which puts relocated folders back in place.
        if (!ImageView::reads_contents() || !ImageView::unavailable().empty()) return;
        ViewWalk walk(image, View::RockRidge);
        if (!walk.readable()) rr_unreadable = true;
        if (!walk.present()) return;
        std::vector<Record> records;
        all_records(walk, records, most);
        p.rock_ridge = true;
        match_view(records, View::RockRidge, numbered, folders, p);
    };
    auto udf = [&] {
        UdfRecordWalk walk(image);
        std::vector<Record> records;
        if (!walk.present() || !walk.readable()) return;
        all_records(walk, records, most);
        p.udf = true;
        match_view(records, View::Udf, numbered, folders, p);
    };
    auto records = [&] {
        for (View view : {View::Joliet, View::Iso9660}) {
            RecordWalk walk(image, view);
            if (!walk.present()) {
                if (view == View::Iso9660) iso_unreadable = true;
                continue;
            }
            if (view == View::Joliet) p.joliet = true;
            std::vector<Record> records;
            all_records(walk, records, most);
            match_view(records, view, numbered, folders, p);
        }
    };
    {
        Beside copy_gone([&] { remove_tree(tree); });
        Beside rr(rock_ridge), other(udf);
        records();
        rr.finish();
        other.finish();
        copy_gone.finish();
    }
    if (rr_unreadable || iso_unreadable) p.not_run = "the probe image could not be read";
    p.ran = p.not_run.empty();
    struct stat st;
    if (p.ran && p.refused_names.empty() && stat(image.c_str(), &st) == 0)
        p.sectors = static_cast<uint64_t>(st.st_size) / 2048;
    return p;
}

} // namespace frontend
