// SPDX-License-Identifier: MIT
// Subcommands over the whole catalogue: list, refresh.
#include "abandoned.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "profile_files.hpp"
#include "stop.hpp"
#include "words.hpp"

#include <cstring>
#include <dirent.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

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
        const std::string one = profile_json(cat[i].info(), cat[i].stored).dump(2);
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
        const nlohmann::json j = profile_json(p.info(), p.stored);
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

int refresh() {
    // One read of the catalogue gives what each profile was before; the
    // library's refresh then works on the same list.
    const std::vector<Listed> listed = list_catalogue();
    struct Before {
        std::string dir, name;
        bool abandoned_kind; // never launched and nothing saved
    };
    std::vector<Before> before;
    before.reserve(listed.size());
    for (const Listed &p : listed) {
        const bool never_launched = p.stored.status == ISOPROFILE_STATUS_NEW;
        before.push_back({p.dir, p.display,
                          never_launched && isoprofile::saved_selection_in(
                                                isoprofile::files::files_of(p.info())) ==
                                                isoprofile::SavedSelection::None});
    }
    Catalogue cat(listed);
    LIB_Process_Forget_To_Save_Conf(cat.items(), cat.count_ptr());
    std::set<std::string> now;
    for (int i = 0; i < cat.count(); ++i)
        now.insert(cat[i].profilePath);
    const std::string grace = isoprofile::kAbandonedGraceWords;
    int removed = 0;
    for (const Before &b : before) {
        if (!now.count(b.dir)) {
            ++removed;
            if (!output().quiet)
                std::cout << "removed " << b.name
                          << ": an abandoned creation (never built or saved, unchanged for "
                          << grace << ")\n";
        } else if (b.abandoned_kind && !output().quiet) {
            std::cout << "kept " << b.name << ": never built or saved, but changed in the last "
                      << grace << " (it may still be in the making)\n";
        }
    }
    if (!output().quiet)
        std::cout << removed << " abandoned profile(s) removed, " << cat.count() << " kept\n";
    return kOk;
}

} // namespace cli
