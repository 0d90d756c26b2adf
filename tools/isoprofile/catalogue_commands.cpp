// SPDX-License-Identifier: MIT
// Subcommands over the whole catalogue: list, refresh.
#include "commands.hpp"
#include "output.hpp"
#include "profile_files.hpp"
#include "words.hpp"

#include <cstring>
#include <dirent.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

namespace cli {

namespace {

nlohmann::json profile_json(const IsoImgInfo &p) {
    Options o = read_options(p);
    return {{"displayName", p.displayName},
            {"id", p.profileId},
            {"name", p.isoImgName},
            {"status", status_word(LIB_Get_Create_ISO_Img_Status(&p))},
            {"sizeClass", size_class_word(o.conf.lmtSize)},
            {"destination", o.destination},
            {"directory", p.profilePath}};
}

std::string cell(const nlohmann::json &v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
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
    const char *cols[] = {"displayName", "id", "status", "sizeClass", "destination", "directory"};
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
        bool saved;
    };
    std::vector<Before> before;
    {
        Catalogue cat;
        for (int i = 0; i < cat.count(); ++i) {
            const IsoImgInfo &p = cat[i];
            bool saved = false;
            if (DIR *d = opendir(p.profilePath)) {
                while (struct dirent *e = readdir(d))
                    saved = saved ||
                            (e->d_name[0] != '.' && isoprofile::files::is_archive_name(e->d_name));
                closedir(d);
            }
            before.push_back({p.profilePath, p.displayName, saved});
        }
    }
    Catalogue cat;
    LIB_Process_Forget_To_Save_Conf(cat.items(), cat.count_ptr());
    std::set<std::string> now;
    for (int i = 0; i < cat.count(); ++i)
        now.insert(cat[i].profilePath);
    int removed = 0;
    for (const Before &b : before) {
        if (!now.count(b.dir)) {
            ++removed;
            if (!output().quiet) std::cout << "removed " << b.name << ": never saved\n";
        } else if (!b.saved && !output().quiet) {
            IsoImgInfo info;
            memset(&info, 0, sizeof info);
            snprintf(info.profilePath, sizeof info.profilePath, "%s", b.dir.c_str());
            const bool building =
                LIB_Get_Create_ISO_Img_Status(&info) == ISOPROFILE_STATUS_CREATING;
            std::cout << "kept " << b.name << ": never saved, but "
                      << (building ? "it is building"
                                   : "changed in the last 10 minutes (it may still be in the "
                                     "making)")
                      << "\n";
        }
    }
    if (!output().quiet)
        std::cout << removed << " unsaved profile(s) removed, " << cat.count() << " kept\n";
    return kOk;
}

} // namespace cli
