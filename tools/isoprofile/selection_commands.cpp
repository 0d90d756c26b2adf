// SPDX-License-Identifier: MIT
// Subcommands that show and shape the selection: show, remove, rename, set.
#include "commands.hpp"
#include "output.hpp"
#include "probe.hpp"
#include "words.hpp"

#include <iostream>

namespace cli {

namespace {

using Json = nlohmann::json;

// What each view shows where it differs from the name in the selection.
struct Differences {
    std::vector<std::pair<std::string, std::string>> views; // view, shown name ("" lost)
    std::vector<bool> lost;
};

Differences differences(const std::string &name, const Probe &p, const ViewNames *v) {
    Differences d;
    if (!p.ran || !v) return d;
    auto add = [&](bool has, bool known, const std::optional<std::string> &shown,
                   const char *view) {
        if (!has || !known) return;
        if (!shown) {
            d.views.push_back({view, ""});
            d.lost.push_back(true);
        } else if (*shown != name) {
            d.views.push_back({view, *shown});
            d.lost.push_back(false);
        }
    };
    add(true, v->known_iso9660, v->iso9660, "ISO 9660");
    add(p.joliet, v->known_joliet, v->joliet, "Joliet");
    if (p.udf && v->udf != name) {
        d.views.push_back({"UDF", v->udf});
        d.lost.push_back(false);
    }
    add(p.rock_ridge, v->known_rock_ridge, v->rock_ridge, "Rock Ridge");
    return d;
}

std::string size_text(uint64_t bytes) {
    return bytes < 1024 ? std::to_string(bytes) + " B" : human_bytes(bytes);
}

} // namespace

int show(const ShowOptions &o) {
    const IsoImgInfo info = find_profile(o.profile);
    const Selection sel = read_selection(info, o.path);
    const Probe probe = probe_views(info);
    std::optional<Estimate> est;
    std::string no_estimate;
    try {
        est = estimate_profile(info);
    } catch (const Failure &f) {
        no_estimate = f.message;
    }
    const std::string base = selection_path(o.path);
    auto names_of = [&](const SelectionEntry &e) -> const ViewNames * {
        const std::string full = base.empty() ? e.path : e.path; // paths are full already
        auto it = probe.names.find(full);
        return it == probe.names.end() ? nullptr : &it->second;
    };
    if (o.json) {
        Json entries = Json::array();
        for (const SelectionEntry &e : sel.entries) {
            Json j = {{"kind", e.folder ? "folder" : "file"}, {"bytes", e.bytes}};
            put_name(j, "path", e.path);
            put_name(j, "name", e.name);
            if (e.folder) j["files"] = e.files;
            if (!e.source.empty()) put_name(j, "source", e.source);
            if (e.gone) j["sourceGone"] = true;
            Json views = Json::object();
            const Differences d = differences(e.name, probe, names_of(e));
            for (size_t i = 0; i < d.views.size(); ++i) {
                Json v = Json::object();
                if (d.lost[i]) v["lost"] = true;
                else put_name(v, "name", d.views[i].second);
                views[d.views[i].first] = v;
            }
            j["views"] = views;
            entries.push_back(j);
        }
        Json out = {{"profile", info.displayName},
                    {"entries", entries},
                    {"files", sel.files},
                    {"folders", sel.folders},
                    {"bytes", sel.bytes},
                    {"viewsRead", probe.ran}};
        if (!probe.ran) out["viewsNotRead"] = probe.not_run.empty() ? "genisoimage refused the names" : probe.not_run;
        if (est) out["estimate"] = estimate_json(*est);
        else out["estimateFailed"] = no_estimate;
        std::cout << json_text(out) << "\n";
        return kOk;
    }
    for (const SelectionEntry &e : sel.entries) {
        std::string line(static_cast<size_t>(e.depth) * 2, ' ');
        line += e.name + (e.folder ? "/" : "");
        line += "  " + size_text(e.bytes);
        if (e.folder) line += ", " + std::to_string(e.files) + " file(s)";
        if (e.gone) line += "  (source gone or unreadable: " + e.source + ")";
        const Differences d = differences(e.name, probe, names_of(e));
        for (size_t i = 0; i < d.views.size(); ++i)
            line += std::string(i ? "; " : "  [") + d.views[i].first + ": " +
                    (d.lost[i] ? "lost" : "\"" + d.views[i].second + "\"");
        if (!d.views.empty()) line += "]";
        std::cout << line << "\n";
    }
    if (sel.entries.empty()) std::cout << "(the selection is empty)\n";
    std::cout << "total: " << sel.files << " file(s), " << sel.folders << " folder(s), "
              << size_text(sel.bytes) << "\n";
    if (est)
        std::cout << "image: " << human_bytes(est->image_bytes) << " of a " << est->size_class
                  << " (" << human_bytes(est->size_class_bytes) << ")"
                  << (est->image_bytes <= est->size_class_bytes ? "" : ": too large for the disc")
                  << "; " << human_bytes(est->free_bytes) << " free on " << est->volume << "\n";
    else
        std::cout << "image: no estimate (" << no_estimate << ")\n";
    if (!probe.ran)
        std::cout << "note: the names each view shows are not known: "
                  << (probe.not_run.empty() ? "genisoimage refuses the names (see: isoprofile check " +
                                                  std::to_string(info.profileId) + ")"
                                            : probe.not_run)
                  << "\n";
    return kOk;
}

int remove_entries(const SelectionEdit &o) {
    const IsoImgInfo info = find_profile(o.profile);
    frontend::remove_entries(info, o.paths);
    if (!output().quiet)
        std::cout << o.paths.size() << " entr" << (o.paths.size() == 1 ? "y" : "ies")
                  << " taken out of the selection (unsaved: isoprofile save " << info.profileId
                  << ")\n";
    return kOk;
}

int rename_entry(const SelectionEdit &o) {
    const IsoImgInfo info = find_profile(o.profile);
    const std::string now = frontend::rename_entry(info, o.paths.at(0), o.paths.at(1));
    if (!output().quiet)
        std::cout << "renamed in the image to " << now << " (the source keeps its name; unsaved: "
                  << "isoprofile save " << info.profileId << ")\n";
    return kOk;
}

int set(const SetOptions &o) {
    const IsoImgInfo info = find_profile(o.profile);
    for (const std::string &w : change_settings(info, o.change))
        warn(w);
    return kOk;
}

} // namespace cli
