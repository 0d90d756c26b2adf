// SPDX-License-Identifier: MIT
// Subcommands over the whole catalogue: list, refresh.
#include "abandoned.hpp"
#include "catalogue_rules.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "profile_files.hpp"
#include "stop.hpp"
#include "words.hpp"

#include <cstring>
#include <dirent.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace cli {

namespace {

std::string cell(const nlohmann::json &v) {
    return v.is_string() ? visible(v.get<std::string>()) : v.dump();
}

// The array as nlohmann's dump(2) writes it, one profile at a time: a
// catalogue of many thousand profiles is never held as JSON.
void print_json_array(const std::vector<Listed> &cat) {
    if (cat.empty()) {
        std::cout << "[]\n";
        return;
    }
    std::string out = "[\n";
    for (size_t i = 0; i < cat.size(); ++i) {
        const std::string one = profile_json(Profile(cat[i].info(), cat[i].config())).dump(2);
        out += "  ";
        for (char c : one) {
            out += c;
            if (c == '\n') out += "  "; // a JSON text holds no other line feed
        }
        out += i + 1 < cat.size() ? ",\n" : "\n";
        std::cout << out;
        out.clear();
    }
    std::cout << "]\n";
}

} // namespace

int list(const ListOptions &o) {
    const std::vector<Listed> cat = list_catalogue();
    if (o.json) {
        print_json_array(cat);
        return kOk;
    }
    if (o.names) { // one image name a line, for completion and scripts
        for (const Listed &p : cat)
            std::cout << p.name << "\n";
        return kOk;
    }
    if (output().quiet) return kOk;
    const char *cols[] = {"displayName", "id",          "statusText",
                          "sizeClass",   "destination", "directory"};
    const char *heads[] = {"NAME", "ID", "STATUS", "SIZE", "DESTINATION", "DIRECTORY"};
    size_t width[6];
    for (int c = 0; c < 6; ++c)
        width[c] = strlen(heads[c]);
    std::vector<std::vector<std::string>> rows;
    rows.reserve(cat.size());
    for (const Listed &p : cat) {
        const nlohmann::json j = profile_json(Profile(p.info(), p.config()));
        std::vector<std::string> v;
        for (int c = 0; c < 6; ++c) {
            v.push_back(cell(j[cols[c]]));
            width[c] = std::max(width[c], v.back().size());
        }
        rows.push_back(std::move(v));
    }
    auto row = [&](const std::vector<std::string> &v) {
        for (int c = 0; c < 6; ++c)
            std::cout << v[c] << (c < 5 ? std::string(width[c] - v[c].size() + 2, ' ') : "\n");
    };
    row({heads, heads + 6});
    for (const auto &v : rows)
        row(v);
    return kOk;
}

namespace {

// Whether the library's refresh has anything to do for the profile beyond
// reading its status: a creation it may discard (one with a saved selection
// stays), a build it settles, or what an
// interrupted operation left (in the profile directory, or an image's part file
// in the destination, an image a stopped build left in its work directory). The
// others are not handed to it: their configuration
// is then read once, here.
// abandoned_kind: never launched and nothing saved.
bool refresh_acts_on(const Listed &p, bool abandoned_kind) {
    if (abandoned_kind || p.status == ISOPROFILE_STATUS_CREATING) return true;
    const isoprofile::files::ProfileFiles f = isoprofile::files::files_of(p.info());
    struct stat st;
    if (!p.destination.empty() &&
        lstat((p.destination + "/" + f.image_part_name()).c_str(), &st) == 0)
        return true;
    if (lstat(f.work_image().c_str(), &st) == 0) return true;
    DIR *dir = opendir(p.dir.c_str());
    if (!dir) return true; // the library looks for itself
    bool leftover = false;
    while (struct dirent *e = leftover ? nullptr : readdir(dir))
        leftover = isoprofile::leftover_prefix(e->d_name, f) != nullptr;
    closedir(dir);
    return leftover;
}

} // namespace

int refresh() {
    const std::vector<Listed> listed = list_catalogue();
    std::vector<Listed> work;
    // What each abandoned kind (never launched, nothing saved) was before.
    std::vector<const Listed *> abandoned_kind;
    for (const Listed &p : listed) {
        const bool abandoned =
            p.status == ISOPROFILE_STATUS_NEW &&
            isoprofile::saved_selection_in(isoprofile::files::files_of(p.info())) ==
                isoprofile::SavedSelection::None;
        if (abandoned) abandoned_kind.push_back(&p);
        if (refresh_acts_on(p, abandoned)) work.push_back(p);
    }
    // The refresh also sweeps what interrupted removals left: it runs whenever
    // there is a catalogue.
    if (work.empty() && !listed.empty()) work.push_back(listed.front());
    Catalogue cat(work);
    LIB_Process_Forget_To_Save_Conf(cat.items(), cat.count_ptr());
    const std::string grace = isoprofile::kAbandonedGraceWords;
    int removed = 0;
    for (const Listed *p : abandoned_kind) {
        struct stat st;
        if (lstat(p->dir.c_str(), &st) != 0) {
            ++removed;
            if (!output().quiet)
                std::cout << "removed " << visible(p->display())
                          << ": an abandoned creation (never built or saved, unchanged for "
                          << grace << ")\n";
        } else if (!output().quiet) {
            std::cout << "kept " << visible(p->display())
                      << ": never built or saved, but changed in the last " << grace
                      << " (it may still be in the making)\n";
        }
    }
    if (!output().quiet)
        std::cout << removed << " abandoned profile(s) removed, " << listed.size() - removed
                  << " kept\n";
    return kOk;
}

} // namespace cli
