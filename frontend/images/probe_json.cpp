// SPDX-License-Identifier: MIT
// The probe's findings as the front ends show them: the views that differ for an
// entry, and the entry's JSON.
#include "probe.hpp"
#include "selection.hpp"

namespace frontend {

// ISO 9660 is listed unconditionally; the others follow the flags the probe set, in the same order
// as differences_of adds its items.
std::vector<std::string> views_of(const Probe &p) {
    std::vector<std::string> v = {"ISO 9660"};
    if (p.joliet) v.push_back("Joliet");
    if (p.udf) v.push_back("UDF");
    if (p.rock_ridge) v.push_back("Rock Ridge");
    return v;
}

std::vector<ViewDifference> differences_of(const std::string &path, const Probe &p) {
    std::vector<ViewDifference> d;
    auto it = p.names.find(path);
    // Both tests are needed: a probe can fill names and still end with ran false, when one view of
    // its image could not be read.
    if (!p.ran || it == p.names.end()) return d;
    const ViewNames &v = it->second;
    const std::string name = base_of(path);
    auto add = [&](bool has, bool known, const std::optional<std::string> &shown,
                   const char *view) {
        // A view that is absent, or where the entry is not known, gives no item, so a missing
        // value means lost only past this line. With Joliet showing "b.jpg" for "Phone/a.jpg", the
        // item is {"Joliet", "b.jpg", false}.
        if (!has || !known) return;
        if (!shown)
            d.push_back({view, "", true});
        else if (*shown != name)
            d.push_back({view, *shown, false});
    };
    add(true, v.known_iso9660, v.iso9660, "ISO 9660");
    add(p.joliet, v.known_joliet, v.joliet, "Joliet");
    add(p.udf, v.known_udf, v.udf, "UDF");
    add(p.rock_ridge, v.known_rock_ridge, v.rock_ridge, "Rock Ridge");
    return d;
}

nlohmann::json selection_entry_json(const SelectionEntry &e, const Probe &p) {
    nlohmann::json j = {{"kind", e.folder ? "folder" : "file"}, {"bytes", e.bytes}};
    put_name(j, "path", e.path);
    put_name(j, "name", e.name);
    if (e.folder) j["files"] = e.files;
    if (!e.source.empty()) put_name(j, "source", e.source);
    if (e.gone) j["sourceGone"] = true;
    // Stays an empty object when no view differs, but also when the probe did not run, so empty
    // alone does not prove that the names match.
    nlohmann::json views = nlohmann::json::object();
    for (const ViewDifference &d : differences_of(e.path, p)) {
        nlohmann::json v = nlohmann::json::object();
        if (d.lost)
            v["lost"] = true;
        else
            put_name(v, "name", d.name);
        views[d.view] = v;
    }
    j["views"] = views;
    return j;
}

} // namespace frontend
