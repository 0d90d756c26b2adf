// SPDX-License-Identifier: MIT
// What genisoimage really writes for a selection's names: an image of the
// staging tree's names (each file empty, its time naming it), made with the
// profile's own options and read back view by view.
#pragma once

#include "isoprofile.h"
#include "selection.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace frontend {

// A path's folder ("a/b" of "a/b/c", "" of "c") and its last name ("c").
inline std::string parent_of(const std::string &path) {
    const size_t s = path.rfind('/');
    return s == std::string::npos ? "" : path.substr(0, s);
}
inline std::string base_of(const std::string &path) {
    const size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// The name each view shows for one entry of the selection. A view the image has
// but that lost the entry holds no value; a folder that could not be matched in
// a view is not known there (known is false).
struct ViewNames {
    std::optional<std::string> rock_ridge, joliet, iso9660, udf;
    bool known_rock_ridge = false, known_joliet = false, known_iso9660 = false, known_udf = false;
};

struct Probe {
    bool ran = false;     // an image was made and read
    std::string not_run;  // why not, when it was not
    bool no_room = false; // not, for want of room on the volume that holds its folder
    bool rock_ridge = false, joliet = false, udf = false; // the views the image has
    // Selection path ("Phone/a.jpg", no leading slash) -> its names in each view.
    std::map<std::string, ViewNames> names;
    // genisoimage's own words when it refused the names (it then writes no image).
    std::vector<std::string> refused;
    // Names genisoimage cannot write ("Incorrectly encoded string"): the probe
    // is made again without them, so that the other names are still read.
    std::vector<std::string> refused_names;
    // The probe image's size in 2048-byte sectors when it holds every name; 0
    // otherwise. It holds no data: genisoimage's image of the staging tree is
    // this and the data of every distinct file, each rounded up to a sector.
    uint64_t sectors = 0;
};

// Makes and reads the probe image in a private folder of the profile (or of
// /tmp when the profile cannot be written), removed afterwards; sweeps first what
// killed checks and probes left.
Probe probe_views(const IsoImgInfo &info);

// The views the probe's image has, as the image will have them: "ISO 9660",
// "Joliet", "UDF", "Rock Ridge" (Rock Ridge when it could be read back).
std::vector<std::string> views_of(const Probe &p);

// Where the views show an entry under another name than the selection's: one
// item per view (ISO 9660, Joliet, UDF, Rock Ridge), lost when the view has none.
struct ViewDifference {
    std::string view, name;
    bool lost = false;
};
std::vector<ViewDifference> differences_of(const std::string &path, const Probe &p);

// An entry of the selection as both front ends' JSON gives it: sizes in bytes,
// names that are not UTF-8 with their hex form, the names of the views that differ.
nlohmann::json selection_entry_json(const SelectionEntry &e, const Probe &p);

} // namespace frontend
