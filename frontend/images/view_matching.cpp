// SPDX-License-Identifier: MIT
#include "view_matching.hpp"
#include "shadow_tree.hpp"

#include <map>
#include <optional>

namespace frontend {

// Matches one view's records to the selection in three passes that share image_to_sel and paired.
// Files come first, since the number in their time identifies them without their names, and each
// one found also pairs the folders above it. Folders still unpaired are then matched by
// elimination under paired parents. Folder names are written last, once the pairs are complete.
void match_view(const std::vector<Record> &nodes, View view, const Numbered &numbered,
                const std::set<std::string> &folders, Probe &p) {
    const std::vector<std::string> &paths = numbered.paths;
    auto slot = [view](ViewNames &v) -> std::optional<std::string> & {
        return view == View::RockRidge ? v.rock_ridge
               : view == View::Joliet  ? v.joliet
               : view == View::Udf     ? v.udf
                                       : v.iso9660;
    };
    auto known = [view](ViewNames &v) -> bool & {
        return view == View::RockRidge ? v.known_rock_ridge
               : view == View::Joliet  ? v.known_joliet
               : view == View::Udf     ? v.known_udf
                                       : v.known_iso9660;
    };
    // Every path has its entry already: only looked up, never added, so that the
    // views can be read side by side.
    auto names_of = [&p](const std::string &path) -> ViewNames & {
        return p.names.find(path)->second;
    };
    // Folders are marked known only once paired, so an unmatched one stays undecided instead of
    // counting as lost.
    for (size_t i = 0; i < paths.size(); ++i)
        if (!numbered.folder[i]) known(*numbered.names[i]) = true; // a file not found is lost
    std::map<std::string, std::string> image_to_sel; // image folder -> selection folder
    std::set<std::string> paired;                    // selection folders matched
    // The roots are paired beforehand: this ends each climb and gives top-level folders a matched
    // parent.
    image_to_sel[""] = "";
    paired.insert("");
    for (size_t k = 0; k < nodes.size(); ++k) {
        const Record &n = nodes[k];
        if (n.size == -1) continue;
        // A time of kFirstStamp + 2 means paths[2]; times outside the list belong to no entry.
        const long long i = n.mtime - kFirstStamp;
        if (i < 0 || static_cast<unsigned long long>(i) >= paths.size()) continue;
        const std::string &sel = paths[static_cast<size_t>(i)];
        slot(*numbered.names[static_cast<size_t>(i)]) = base_of(n.path);
        std::string vdir = parent_of(n.path), sdir = parent_of(sel);
        // "A/B/X" found for "a/b/x" pairs A/B with a/b, then A with a. Stopping when either side
        // is taken keeps the pairs one to one.
        while (!vdir.empty() && !image_to_sel.count(vdir) && !paired.count(sdir)) {
            image_to_sel[vdir] = sdir;
            paired.insert(sdir);
            vdir = parent_of(vdir);
            sdir = parent_of(sdir);
        }
    }
    // Empty folders: the one unmatched folder of a matched parent in both.
    for (bool progress = true; progress;) {
        progress = false;
        // Both maps are keyed by the selection's parent folder, so their leftovers can be compared
        // directly.
        std::map<std::string, std::vector<std::string>> image_left, sel_left;
        for (const Record &n : nodes)
            if (n.size == -1 && !image_to_sel.count(n.path) &&
                image_to_sel.count(parent_of(n.path)))
                image_left[image_to_sel[parent_of(n.path)]].push_back(n.path);
        for (const std::string &f : folders)
            if (!paired.count(f) && paired.count(parent_of(f))) sel_left[parent_of(f)].push_back(f);
        for (const auto &s : sel_left) {
            auto it = image_left.find(s.first);
            if (s.second.size() != 1 || it == image_left.end() || it->second.size() != 1) continue;
            // The new pair may be the parent of further empty folders, which the next round can
            // then match.
            image_to_sel[it->second[0]] = s.second[0];
            paired.insert(s.second[0]);
            progress = true;
        }
    }
    for (const auto &m : image_to_sel) {
        if (m.first.empty()) continue;
        ViewNames &v = names_of(m.second);
        slot(v) = base_of(m.first);
        known(v) = true;
    }
}

} // namespace frontend
