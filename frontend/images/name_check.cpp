// SPDX-License-Identifier: MIT
// check's findings about names, from what genisoimage really writes (the probe).
#include "image_view.hpp"
#include "inspect.hpp"
#include "paths.hpp"
#include "probe.hpp"
#include "selection.hpp"
#include "utf8.hpp"
#include "volumes.hpp"
#include "words.hpp"

#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unordered_map>

namespace frontend {

namespace {

// ".jpeg" of "a.jpeg": what a reader takes the kind of file from.
std::string extension_of(const std::string &name) {
    // A leading dot is no extension, nor is a tail over 8 bytes with its dot: ".bashrc" and
    // "log.2024-01-15" both give "".
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 || name.size() - dot > 8 ? "" : name.substr(dot);
}

// Joliet's length of a name: UTF-16 units.
size_t units_of(const std::string &name) {
    size_t units = 0;
    for (size_t i = 0; i < name.size();) {
        const size_t len = isoprofile::utf8_sequence_length(static_cast<unsigned char>(name[i]));
        // A 4-byte sequence is a surrogate pair in UTF-16, two units; a byte that starts no
        // sequence counts as one, so the loop always advances.
        units += len == 4 ? 2 : 1;
        i += len == 0 ? 1 : len;
    }
    return units;
}

// A name every view keeps: characters outside the Basic Multilingual Plane and
// bytes that are not UTF-8 become "_", and it is cut, keeping its extension, to
// what Joliet keeps; taken names get " (2)", " (3)"... before the extension.
std::string mended(const std::string &name, size_t joliet_max, const std::set<std::string> &taken) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        size_t len = isoprofile::utf8_sequence_length(static_cast<unsigned char>(name[i]));
        // A length of 4 is never ok here, which is how characters outside the BMP become "_"; a
        // sequence cut off by the end of the name fails too.
        bool ok = len > 0 && len < 4 && i + len <= name.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = isoprofile::utf8_continuation(static_cast<unsigned char>(name[i + k]));
        // A 4-byte character is replaced as a whole, by one "_"; any other bad sequence gives up
        // just its first byte, and the next byte is judged afresh.
        if (len == 0 || !ok) len = len == 4 && i + 4 <= name.size() ? 4 : 1;
        out += ok ? name.substr(i, len) : "_";
        i += len;
    }
    const std::string ext = extension_of(out);
    std::string stem = out.substr(0, out.size() - ext.size());
    for (int n = 1;; ++n) {
        const std::string suffix = n == 1 ? "" : " (" + std::to_string(n) + ")";
        std::string s = stem;
        // The suffix and extension count against the limit, so only the stem shrinks: with a limit
        // of 64 and ".txt", the stem keeps 60 units, and 56 once " (2)" is added.
        while (!s.empty() && units_of(s + suffix + ext) > joliet_max) {
            // Steps back over continuation bytes to the start of the last character, so that the
            // cut never leaves half a UTF-8 sequence.
            size_t cut = s.size() - 1;
            while (cut > 0 && isoprofile::utf8_continuation(static_cast<unsigned char>(s[cut])))
                --cut;
            s.erase(cut);
        }
        const std::string candidate = s + suffix + ext;
        // The name itself is no answer even when nothing in it needed changing: a clean "readme"
        // that clashes with another entry in a view becomes "readme (2)".
        if (!taken.count(candidate) && candidate != name) return candidate;
        // Bounds the search: the candidate for n = 100 is returned whether or not it is taken.
        if (n > 99) return candidate;
    }
}

std::string quoted_name(const std::string &s) {
    return "\"" + s + "\"";
}

} // namespace

nlohmann::json finding_json(const Finding &f) {
    nlohmann::json j = {{"severity", f.fatal ? "error" : "warning"}};
    put_name(j, "text", f.text);
    if (!f.path.empty()) put_name(j, "path", f.path);
    if (!f.rename_to.empty()) put_name(j, "renameTo", f.rename_to);
    return j;
}

nlohmann::json findings_json(const std::vector<Finding> &findings) {
    nlohmann::json all = nlohmann::json::array();
    for (const Finding &f : findings)
        all.push_back(finding_json(f));
    return all;
}

bool any_fatal(const std::vector<Finding> &findings) {
    for (const Finding &f : findings)
        if (f.fatal) return true;
    return false;
}

bool probe_findings(const IsoImgInfo &info, const IsoImgConf &opt, std::vector<Finding> &out,
                    std::string *why, uint64_t *sectors) {
    const Probe p = probe_views(info);
    // Set before the exits below, so the caller has the size even when this returns false or
    // throws.
    if (sectors) *sectors = p.sectors;
    const size_t joliet_max = joliet_limit(opt);
    // Names in each folder, for new names that are not taken: gathered when the
    // first name is to be mended.
    std::map<std::string, std::set<std::string>> in_folder;
    // Adds a finding with a new name for its entry. The name is put among the folder's taken ones
    // at once, so two entries mended in one folder are not offered the same name.
    auto mend = [&](Finding f, const std::string &path) {
        if (in_folder.empty())
            for (const auto &n : p.names)
                in_folder[parent_of(n.first)].insert(base_of(n.first));
        f.path = path;
        f.rename_to = mended(base_of(path), joliet_max, in_folder[parent_of(path)]);
        if (f.rename_to == base_of(path)) f.rename_to.clear();
        if (!f.rename_to.empty()) in_folder[parent_of(path)].insert(f.rename_to);
        if (!f.rename_to.empty())
            f.text += "; mend it in the image: " + rename_step(&info, path, f.rename_to);
        out.push_back(f);
    };
    // No room for a few names is no room for the image either.
    if (p.no_room)
        throw Failure{kNoSpace, "not enough free space on " +
                                    isoprofile::volume_of(info.profilePath) + " (" +
                                    human_bytes(free_bytes(info.profilePath)) +
                                    " free) for the check's trial image of the selection's "
                                    "names: make room, then check again"};
    if (!p.ran) {
        // Without libisofs there is nothing to read a probe with: rules only, as before.
        *why = p.not_run.find("libisofs") != std::string::npos ? ""
               : p.not_run.empty()                             ? "genisoimage refused the names: " +
                                         (p.refused.empty() ? std::string("?") : p.refused.back())
                                   : p.not_run;
        return false;
    }
    if (ImageView::reads_contents() && !ImageView::unavailable().empty())
        out.push_back({false, "Rock Ridge names were not read back: " + ImageView::unavailable()});
    if (!p.refused_names.empty()) {
        // Every entry that bears a refused name, by its full path.
        std::vector<std::string> all;
        // These are bare names without a folder, so the staging tree is walked to find each entry
        // that bears one; the same name in two folders gives two findings.
        std::set<std::string> refused(p.refused_names.begin(), p.refused_names.end());
        std::function<void(const std::string &, const std::string &)> walk;
        std::vector<std::string> hits;
        walk = [&](const std::string &abs, const std::string &rel) {
            // The names are collected and the folder closed before going deeper, so a deep tree
            // does not hold one open directory per level.
            std::vector<std::string> names;
            if (DIR *d = opendir(abs.c_str())) {
                while (dirent *e = readdir(d))
                    if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                        names.push_back(e->d_name);
                closedir(d);
            }
            for (const std::string &n : names) {
                const std::string r = rel.empty() ? n : rel + "/" + n;
                if (refused.count(n)) hits.push_back(r);
                struct stat st;
                // lstat keeps the walk from following a symbolic link to a folder, out of the tree
                // or round in a loop. A folder whose own name is refused is reported but not
                // entered.
                if (lstat((abs + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                    !refused.count(n))
                    walk(abs + "/" + n, r);
            }
        };
        walk(std::string(info.profilePath) + "/" + info.isoImgName, "");
        for (const std::string &h : hits)
            mend({true, h + ": genisoimage cannot write this name for Joliet readers and aborts "
                            "the build"},
                 h);
    }
    // One name in a view for several entries of a folder: all but one are hidden.
    // Gathered by hash ("folder\0name" -> the entries that bear it, in order; most
    // names have one, held without a list), then the names several entries share
    // in the order of (folder, name).
    struct Bearers {
        // Points at the paths held in p.names, which stays unchanged until the function returns;
        // copying a path per entry is avoided.
        const std::string *first;
        std::vector<const std::string *> more;
    };
    std::unordered_map<std::string, Bearers> joliet_seen, udf_seen;
    joliet_seen.reserve(p.names.size());
    udf_seen.reserve(p.names.size());
    auto seen_in = [](std::unordered_map<std::string, Bearers> &seen, const std::string &path,
                      const std::string &shown) {
        // "docs/a:b" shown as "a_b" has the key "docs\0a_b", and an entry at the root starts with
        // the NUL. No file name can hold a NUL, so the first one always ends the folder.
        const size_t slash = path.rfind('/');
        std::string key;
        key.reserve((slash == std::string::npos ? 0 : slash) + 1 + shown.size());
        if (slash != std::string::npos) key.append(path, 0, slash);
        key += '\0';
        key += shown;
        auto it = seen.try_emplace(std::move(key), Bearers{&path, {}});
        if (!it.second) it.first->second.more.push_back(&path);
    };
    for (const auto &e : p.names) {
        const std::string &path = e.first, name = base_of(path);
        const ViewNames &v = e.second;
        // The known flag tells a view that was not read for this entry from one that was read and
        // lacks it; only the second is a finding.
        if (p.rock_ridge && v.known_rock_ridge) {
            if (!v.rock_ridge)
                mend({true, path + ": Rock Ridge readers do not see it"}, path);
            else if (*v.rock_ridge != name)
                mend({false, path + ": Rock Ridge readers see " + quoted_name(*v.rock_ridge)},
                     path);
        }
        if (v.known_iso9660 && !v.iso9660)
            mend({true, path + ": ISO 9660 readers do not see it"}, path);
        const bool udf_differs = p.udf && v.known_udf && v.udf && *v.udf != name;
        // When both views show the same changed name, one finding speaks for both: "a:b" seen as
        // "a_b" in each is reported once, under the Joliet branch.
        const bool same_as_joliet = udf_differs && p.joliet && v.joliet && *v.joliet == *v.udf;
        if (p.udf && v.known_udf && !v.udf)
            mend({true, path + ": UDF readers do not see it"}, path);
        // A name as a view shows it: cut (perhaps without its extension), or mapped.
        auto describe = [&](const std::string &who, const std::string &shown) {
            // Happens when the first character is outside the BMP, where genisoimage ends the
            // Joliet name.
            if (shown.empty())
                return mend({true, path + ": " + who + " see it with no name at all"}, path);
            const std::string ext = extension_of(name);
            // The size test comes first because the subtraction in compare would wrap for a shown
            // name shorter than the extension.
            const bool ext_lost =
                !ext.empty() && (shown.size() < ext.size() ||
                                 shown.compare(shown.size() - ext.size(), ext.size(), ext) != 0);
            // Cut means that what is shown is a true beginning of the name: "holiday.jpeg" seen as
            // "holiday.j" is cut and has lost its extension, while "a:b.txt" seen as "a_b.txt" is
            // neither and gets no new name.
            const bool cut =
                shown.size() < name.size() && name.compare(0, shown.size(), shown) == 0;
            std::string text = path + ": " + who + " see " + quoted_name(shown);
            if (ext_lost && cut) text += ", without its extension " + ext;
            if (cut || ext_lost)
                mend({false, text}, path);
            else
                out.push_back({false, text, path});
        };
        if (p.joliet && v.known_joliet) {
            if (!v.joliet)
                mend({true, path + ": Joliet readers do not see it"}, path);
            else if (*v.joliet != name)
                describe(same_as_joliet ? "Joliet and UDF readers" : "Joliet readers", *v.joliet);
            // Unchanged names are recorded too, since one can clash with a mapped one: "a_b" and
            // "a:b" in a folder both show as "a_b".
            if (v.joliet) seen_in(joliet_seen, path, *v.joliet);
        }
        if (udf_differs && !same_as_joliet) describe("UDF readers", *v.udf);
        if (p.udf && v.known_udf && v.udf) seen_in(udf_seen, path, *v.udf);
    }
    // A name several entries share in a view: all but one are hidden there.
    auto shared = [&](const std::string &who, const std::string &shown,
                      const std::vector<std::string> &paths) {
        std::string all;
        for (const std::string &r : paths)
            all += (all.empty() ? "" : ", ") + r;
        // Only the last entry of the list is offered a new name; the text names them all. paths
        // must not be empty.
        mend({true, who + " see one name " + quoted_name(shown) + " for " + all +
                        ": all but one are hidden from them"},
             paths.back());
    };
    auto shared_only = [](const std::unordered_map<std::string, Bearers> &seen) {
        // An ordered map, so that the findings do not come in the hash table's arbitrary order.
        std::map<std::pair<std::string, std::string>, std::vector<std::string>> out;
        for (const auto &e : seen)
            if (!e.second.more.empty()) {
                const size_t nul = e.first.find('\0');
                std::vector<std::string> &all =
                    out[{e.first.substr(0, nul), e.first.substr(nul + 1)}];
                all.push_back(*e.second.first);
                for (const std::string *r : e.second.more)
                    all.push_back(*r);
            }
        return out;
    };
    auto joliet_names = shared_only(joliet_seen), udf_names = shared_only(udf_seen);
    for (const auto &c : joliet_names) {
        if (c.second.size() < 2) continue;
        auto u = udf_names.find(c.first);
        // Merged only when the same entries share the name in both views. Clearing the UDF list
        // makes the loop below pass over it; if UDF has one more bearer, both findings are given.
        const bool both = u != udf_names.end() && u->second == c.second;
        if (both) u->second.clear();
        shared(both ? "Joliet and UDF readers" : "Joliet readers", c.first.second, c.second);
    }
    for (const auto &c : udf_names)
        if (c.second.size() > 1) shared("UDF readers", c.first.second, c.second);
    // The Joliet label holds 16 characters of the image name.
    const std::string label = info.isoImgName;
    // Counted in UTF-16 units like the names. A pair that would straddle the limit is left out
    // whole: after 15 units a 4-byte character would make 17, so the label ends at 15.
    if (p.joliet && units_of(label) > 16) {
        std::string cut;
        for (size_t i = 0, u = 0; i < label.size();) {
            const size_t len =
                isoprofile::utf8_sequence_length(static_cast<unsigned char>(label[i]));
            const size_t w = len == 4 ? 2 : 1;
            if (u + w > 16) break;
            cut += label.substr(i, len == 0 ? 1 : len);
            u += w;
            i += len == 0 ? 1 : len;
        }
        out.push_back({false, "the image name " + quoted_name(label) +
                                  " is longer than the 16 characters of a Joliet volume label: "
                                  "Joliet readers show the disc as " +
                                  quoted_name(cut)});
    }
    // True says that the probe was read, not that the names are fine: fatal findings may be in
    // out.
    return true;
}

} // namespace frontend
