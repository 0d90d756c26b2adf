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

} // namespace

int list(const ListOptions &o) {
    Catalogue cat;
    nlohmann::json all = nlohmann::json::array();
    for (int i = 0; i < cat.count(); ++i)
        all.push_back(profile_json(cat[i]));
    if (o.json) {
        std::cout << all.dump(2) << "\n";
        return kOk;
    }
    if (o.names) { // one image name a line, for completion and scripts
        for (int i = 0; i < cat.count(); ++i)
            std::cout << cat[i].isoImgName << "\n";
        return kOk;
    }
    if (output().quiet) return kOk;
    const char *cols[] = {"displayName", "id",          "statusText",
                          "sizeClass",   "destination", "directory"};
    const char *heads[] = {"NAME", "ID", "STATUS", "SIZE", "DESTINATION", "DIRECTORY"};
    size_t width[6];
    for (int c = 0; c < 6; ++c) {
        width[c] = strlen(heads[c]);
        for (auto &p : all)
            width[c] = std::max(width[c], cell(p[cols[c]]).size());
    }
    auto row = [&](const std::vector<std::string> &v) {
        for (int c = 0; c < 6; ++c)
            std::cout << v[c] << (c < 5 ? std::string(width[c] - v[c].size() + 2, ' ') : "\n");
    };
    row({heads, heads + 6});
    for (auto &p : all) {
        std::vector<std::string> v;
        for (const char *c : cols)
            v.push_back(cell(p[c]));
        row(v);
    }
    return kOk;
}

int refresh() {
    struct Before {
        std::string dir, name;
        int status;
        isoprofile::SavedSelection saved;
    };
    std::vector<Before> before;
    {
        Catalogue cat;
        for (int i = 0; i < cat.count(); ++i)
            before.push_back({cat[i].profilePath, cat[i].displayName,
                              LIB_Get_Create_ISO_Img_Status(&cat[i]),
                              isoprofile::saved_selection_in(isoprofile::files::files_of(cat[i]))});
    }
    Catalogue cat;
    LIB_Process_Forget_To_Save_Conf(cat.items(), cat.count_ptr());
    std::set<std::string> now;
    for (int i = 0; i < cat.count(); ++i)
        now.insert(cat[i].profilePath);
    const std::string grace = isoprofile::kAbandonedGraceWords;
    int removed = 0;
    for (const Before &b : before) {
        const bool abandoned_kind =
            b.status == ISOPROFILE_STATUS_NEW && b.saved == isoprofile::SavedSelection::None;
        if (!now.count(b.dir)) {
            ++removed;
            if (!output().quiet)
                std::cout << "removed " << b.name
                          << ": an abandoned creation (never built or saved, unchanged for "
                          << grace << ")\n";
        } else if (abandoned_kind && !output().quiet) {
            std::cout << "kept " << b.name << ": never built or saved, but changed in the last "
                      << grace << " (it may still be in the making)\n";
        }
    }
    if (!output().quiet)
        std::cout << removed << " abandoned profile(s) removed, " << cat.count() << " kept\n";
    return kOk;
}

} // namespace cli
