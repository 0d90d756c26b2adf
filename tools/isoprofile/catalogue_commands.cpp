// SPDX-License-Identifier: MIT
// Subcommands over the whole catalogue: list, refresh.
#include "commands.hpp"
#include "profile_ref.hpp"

#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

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
    Catalogue cat;
    int before = cat.count();
    LIB_Process_Forget_To_Save_Conf(cat.items(), cat.count_ptr());
    std::cout << before - cat.count() << " unsaved profile(s) removed, " << cat.count()
              << " kept\n";
    return kOk;
}

} // namespace cli
