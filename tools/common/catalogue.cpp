// SPDX-License-Identifier: MIT
#include "catalogue.hpp"
#include "failure.hpp"
#include "words.hpp"

#include <cstdlib>
#include <vector>

namespace frontend {

// Resolves what a user typed to one profile, names a profile by a reference that finds it again,
// and loads its stored options. Lookups scan a Catalogue built for that one call; the struct goes
// back by value because the list is freed when cat goes out of scope.
IsoImgInfo find_profile(const std::string &ref) {
    Catalogue cat;
    return cat[cat.find(ref)];
}

int Catalogue::find(const std::string &ref) const {
    std::vector<int> hits;
    for (int i = 0; i < count_; ++i) {
        const IsoImgInfo &p = *items_[i];
        // One condition per profile, so a match by both name and id is still a single hit. One
        // trailing slash is tolerated: "/v/p/" finds "/v/p".
        if (ref == p.displayName || ref == p.isoImgName || ref == p.profilePath ||
            ref == std::to_string(p.profileId) ||
            (ref.size() > 1 && ref.back() == '/' && ref.substr(0, ref.size() - 1) == p.profilePath))
            hits.push_back(i);
    }
    if (hits.empty())
        throw Failure{kNoSuchProfile,
                      "no profile named \"" + visible(ref) + "\" (see: " + step(Step::List) + ")"};
    if (hits.size() > 1) {
        std::string all;
        for (int i : hits)
            all += std::string("\n  ") + std::to_string(items_[i]->profileId) + "  " +
                   visible(items_[i]->displayName) + "  " + visible(items_[i]->profilePath);
        throw Failure{kAmbiguous, "\"" + visible(ref) + "\" names " + std::to_string(hits.size()) +
                                      " profiles; give one's id or directory:" + all};
    }
    return hits[0];
}

std::string profile_ref(const IsoImgInfo &info) {
    const std::string id = std::to_string(info.profileId);
    Catalogue cat;
    int same = 0;
    for (int i = 0; i < cat.count(); ++i)
        same += id == std::to_string(cat[i].profileId);
    // A listed info counts itself, so only a count above 1 means a shared id.
    return same > 1 ? std::string(info.profilePath) : id;
}

Options read_options(const IsoImgInfo &info) {
    Options o;
    IsoImgConf *pc = &o.conf;
    if (LIB_Get_Iso_image_Conf(&pc, &info) < 0) return o;
    o.ok = true;
    if (o.conf.pIsoImgFilePath) o.destination = o.conf.pIsoImgFilePath;
    // destination holds its own copy by now; clearing the pointer keeps a freed address out of the
    // returned conf.
    free(o.conf.pIsoImgFilePath);
    o.conf.pIsoImgFilePath = nullptr;
    return o;
}

} // namespace frontend
