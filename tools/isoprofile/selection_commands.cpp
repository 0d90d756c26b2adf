// SPDX-License-Identifier: MIT
// Subcommands that show and shape the selection: show, remove, rename, set.
#include "commands.hpp"
#include "output.hpp"
#include "probe.hpp"
#include "profile_files.hpp"
#include "saved_state.hpp"
#include "words.hpp"

#include <iostream>
#include <unistd.h>

namespace cli {

namespace {

using Json = nlohmann::json;

// 1023 gives "1023 B", while 1024 is the first value passed to human_bytes.
std::string size_text(uint64_t bytes) {
    return bytes < 1024 ? std::to_string(bytes) + " B" : human_bytes(bytes);
}

} // namespace

// Returns an empty string when there is nothing to say, which callers test before printing.
// Otherwise the note tells a selection that was never saved from one changed since its last save,
// as just the latter has a saved state that revert can bring back.
std::string unsaved_note(const IsoImgInfo &info) {
    // The order matters: the staging tree is looked for first, and without one unsaved_changes is
    // not called.
    if (access(isoprofile::files::files_of(info).staging_tree().c_str(), F_OK) != 0 ||
        !unsaved_changes(info))
        return "";
    struct timespec when;
    const std::string id = profile_ref(info);
    // The returned bool decides here, the time itself is not used. An empty selection that was
    // never saved has nothing to lose, so it gets no note.
    if (!saved_at(info, when))
        return selection_empty(info)
                   ? ""
                   : "unsaved: the selection was never saved (isoprofile save " + id + ")";
    return "unsaved: the selection has changes not yet saved (keep them: isoprofile save " + id +
           "; undo them: isoprofile revert " + id + ")";
}

int show(const ShowOptions &o) {
    const Profile profile = open_profile(o.profile);
    const IsoImgInfo &info = profile.info();
    // The selection's reading and the estimate's dry run go on beside the names' probe.
    SelectionInBackground reading(info, o.path);
    // Started before probe_views so that the three pieces of work overlap; the get() calls below
    // collect the results. Moving this line after the probe would make the waits add up.
    EstimateInBackground estimate(profile);
    const Probe probe = probe_views(info);
    // Outside the try on purpose: without the selection there is nothing to show, so a Failure
    // here ends the command.
    const Selection sel = reading.get();
    std::optional<Estimate> est;
    std::string no_estimate;
    // A failed estimate does not stop the listing. Its message is kept, and from here on an empty
    // est means that no_estimate holds the reason.
    try {
        est = estimate.get();
    } catch (const Failure &f) {
        no_estimate = f.message;
    }
    if (o.json) {
        Json entries = Json::array();
        for (const SelectionEntry &e : sel.entries) {
            Json j = selection_entry_json(e, probe);
            entries.push_back(j);
        }
        Json out = {{"profile", info.displayName}, {"entries", entries}, {"files", sel.files},
                    {"folders", sel.folders},      {"bytes", sel.bytes}, {"viewsRead", probe.ran}};
        // A reader of the JSON finds either imageViews or viewsNotRead, as viewsRead says, and
        // likewise either estimate or estimateFailed. When the probe gives no reason for not
        // running, the refusal of the names is reported instead.
        if (probe.ran) out["imageViews"] = views_of(probe);
        if (!probe.ran)
            out["viewsNotRead"] =
                probe.not_run.empty() ? "genisoimage refused the names" : probe.not_run;
        if (est)
            out["estimate"] = estimate_json(*est);
        else
            out["estimateFailed"] = no_estimate;
        std::cout << json_text(said(out)) << "\n";
        return kOk;
    }
    for (const SelectionEntry &e : sel.entries) {
        // Two spaces for each level: an entry of depth 3 starts after six.
        std::string line(static_cast<size_t>(e.depth) * 2, ' ');
        line += visible(e.name) + (e.folder ? "/" : "");
        line += "  " + size_text(e.bytes);
        if (e.folder) line += ", " + std::to_string(e.files) + " file(s)";
        if (e.gone) line += "  (source gone or unreadable: " + visible(e.source) + ")";
        // Views that show the entry differently share one bracket: the first opens it, later ones
        // follow a semicolon. With views A and B the line may end in [A: "x"; B: lost]. No
        // difference means no bracket.
        const std::vector<ViewDifference> d = differences_of(e.path, probe);
        for (size_t i = 0; i < d.size(); ++i)
            line += std::string(i ? "; " : "  [") + d[i].view + ": " +
                    (d[i].lost ? "lost" : "\"" + visible(d[i].name) + "\"");
        if (!d.empty()) line += "]";
        std::cout << line << "\n";
    }
    if (sel.entries.empty()) std::cout << "(the selection is empty)\n";
    std::cout << "total: " << sel.files << " file(s), " << sel.folders << " folder(s), "
              << size_text(sel.bytes) << "\n";
    if (est) {
        // The two sizes are formatted together for display, but the test for the disc uses the
        // exact bytes: an image of just the size class still fits.
        const SizesApart f = human_bytes_apart(est->image_bytes, est->size_class_bytes);
        std::cout << "image: " << f.first << " of a " << est->size_class << " (" << f.second << ")"
                  << (est->image_bytes <= est->size_class_bytes ? "" : ": too large for the disc")
                  << "; " << human_bytes(est->free_bytes) << " free on " << est->volume << "\n";
    } else
        std::cout << "image: no estimate (" << visible(no_estimate) << ")\n";
    if (probe.ran) {
        std::string views;
        for (const std::string &v : views_of(probe))
            views += (views.empty() ? "" : ", ") + v;
        std::cout << "views: " << views << "\n";
    }
    const std::string udf_kept = udf_kept_warning(profile.config().conf);
    if (!udf_kept.empty()) std::cout << "note: " << said(udf_kept) << "\n";
    const std::string note = unsaved_note(info);
    if (!note.empty()) std::cout << said(note) << "\n";
    // Without a probe the entries above carry no brackets, which would look like names unchanged
    // in each view; this note says that they are unknown.
    if (!probe.ran)
        std::cout << "note: the names each view shows are not known: "
                  << (probe.not_run.empty()
                          ? "genisoimage refuses the names (see: isoprofile check " +
                                std::to_string(info.profileId) + ")"
                          : probe.not_run)
                  << "\n";
    // An estimate that failed, an image too large or names not read are reported in the text and
    // leave the exit status at kOk.
    return kOk;
}

int remove_entries(const SelectionEdit &o) {
    const IsoImgInfo info = find_profile(o.profile);
    // The qualifier picks the function that does the work; this one, of the same name, adds the
    // lookup of the profile and the message.
    frontend::remove_entries(info, o.paths);
    if (!output().quiet)
        std::cout << o.paths.size() << " entr" << (o.paths.size() == 1 ? "y" : "ies")
                  << " taken out of the selection (unsaved: isoprofile save " << info.profileId
                  << ")\n";
    return kOk;
}

int rename_entry(const SelectionEdit &o) {
    const IsoImgInfo info = find_profile(o.profile);
    // The paths are the entry and then its new name. at() throws std::out_of_range if either is
    // absent. The name printed is the one returned, not the one typed.
    const std::string now = frontend::rename_entry(info, o.paths.at(0), o.paths.at(1));
    if (!output().quiet)
        std::cout << "renamed in the image to " << visible(now)
                  << " (the source keeps its name; unsaved: "
                  << "isoprofile save " << info.profileId << ")\n";
    return kOk;
}

int set(const SetOptions &o) {
    const IsoImgInfo info = find_profile(o.profile);
    // The settings are changed by the call in the loop's header, which runs once; the loop itself
    // just prints the warnings that came back.
    for (const std::string &w : change_settings(info, o.change))
        warn(w);
    return kOk;
}

} // namespace cli
