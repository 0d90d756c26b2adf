// SPDX-License-Identifier: MIT
#include "split.hpp"
#include "catalogue.hpp"
#include "iso_sizer.hpp"
#include "operations.hpp"
#include "profile_files.hpp"
#include "selection.hpp"
#include "split_maker.hpp"
#include "split_plan.hpp"
#include "staging_walk.hpp"
#include "utf8.hpp"
#include "words.hpp"

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <unordered_set>

namespace frontend {
namespace {

using isoprofile::files::files_of;

// The selection as the plan sees it.
PlanTree plan_tree_of(const Selection &sel) {
    PlanTree t;
    for (const SelectionEntry &e : sel.entries)
        t.add(e.path, e.folder, e.bytes);
    t.finish();
    return t;
}

std::string item_name(const PlanNode &n) {
    return n.folder ? n.path + "/" : n.path;
}

// A name on one line of the index: newline and backslash escaped as sha256sum does.
std::string index_escaped(const std::string &name) {
    std::string out;
    for (char c : name) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string index_text(const std::string &set_name, size_t disc, size_t discs,
                       std::vector<std::pair<std::string, size_t>> lines) {
    std::sort(lines.begin(), lines.end());
    std::string t = "Disc set: " + index_escaped(set_name) + "\n";
    t += "This is disc " + std::to_string(disc) + " of " + std::to_string(discs) + ".\n";
    t += "Each entry of the set and the disc that holds it. A folder ends in \"/\"; a folder\n"
         "larger than a disc is listed by its parts. \"\\n\" and \"\\\\\" in a name stand for\n"
         "a newline and a backslash.\n\n";
    for (const auto &l : lines)
        t += "disc " + std::to_string(l.second) + "  " + index_escaped(l.first) + "\n";
    return t;
}

} // namespace

std::string disc_index_text(const std::string &set_name, size_t disc, size_t discs,
                            const std::vector<std::vector<std::string>> &items) {
    std::vector<std::pair<std::string, size_t>> lines;
    for (size_t k = 0; k < items.size(); ++k)
        for (const std::string &p : items[k])
            lines.emplace_back(p, k + 1);
    return index_text(set_name, disc, discs, lines);
}

namespace {

// Recovery data of the level asked for does not fit the discs as packed.
struct NeedsRoom {};

SplitSource splittable(const IsoImgInfo &source) {
    SplitSource s;
    s.name.assign(source.isoImgName, strnlen(source.isoImgName, sizeof source.isoImgName));
    s.opts = read_config(source);
    if (!s.opts.ok())
        throw Failure{kMissing, std::string(source.displayName) + ": configuration unreadable"};
    if (s.opts.destination.empty())
        throw Failure{kMissing, std::string(source.displayName) + " has no destination folder; " +
                                    step(Step::SetDestination, &source)};
    s.tree = files_of(source).staging_tree();
    if (access(s.tree.c_str(), F_OK) != 0)
        throw Failure{kMissing, std::string(source.displayName) + " has no staging tree to split"};
    if (!isoprofile::walk_staging_tree(s.tree).confined)
        throw Failure{kMissing, "a selected file of " + std::string(source.displayName) +
                                    " is gone or was replaced by a folder or a link: run " +
                                    step(Step::Check, &source) + " first"};
    return s;
}

void refuse_reserved_names(const IsoImgInfo &source, const PlanTree &t, int level) {
    if (t.roots.empty())
        throw Failure{kNothingSelected, std::string(source.displayName) + " selects nothing"};
    for (int r : t.roots)
        if (strcasecmp(t.nodes[r].path.c_str(), kDiscIndexName) == 0 ||
            (level > 0 && strcasecmp(t.nodes[r].path.c_str(), kRecoveryFolder) == 0))
            throw Failure{kFailed, "the selection holds " + t.nodes[r].path +
                                       " at its root, the name of the disc set's index or "
                                       "recovery data: rename it first (" +
                                       step(Step::Rename) + ")"};
}

// The index as long as it can become (every entry a line of its own, up to 999
// discs): a smaller file never makes an image larger, so a disc sized with it
// fits with the real one.
std::string longest_index_text(const std::string &name, const PlanTree &t) {
    std::vector<std::pair<std::string, size_t>> lines;
    lines.reserve(t.nodes.size());
    for (const PlanNode &node : t.nodes)
        lines.emplace_back(item_name(node), 999);
    return index_text(name, 999, 999, std::move(lines));
}

// Links kept as links put their targets' names in the image, not their data:
// the arithmetic counts only followed links.
bool links_followed(const IsoImgConf &conf) {
    return option_on(conf, ImageOption::FollowLinks);
}

Failure too_big(const PlanNode &n, uint64_t capacity, const std::string &disc) {
    const SizesApart f = human_bytes_apart(n.bytes, capacity);
    return Failure{kTooBig, n.path + " (" + f.first + ") is larger than a " + disc + " (" +
                                f.second + "): no disc can hold it; " + step(Step::Remove) +
                                " or " + step(Step::LargerDisc)};
}

// Names genisoimage stops at, which no arithmetic sizes: bytes that are not
// UTF-8 where names are read as UTF-8, and names of one folder whose Joliet
// forms are the same (cut at the length limit or at a character outside the
// basic plane, with the characters Joliet cannot hold as "_").
bool names_genisoimage_may_refuse(const PlanTree &t, const IsoImgConf &conf) {
    const bool utf8 = strcasestr(conf.jolietCharset, "utf-8") != nullptr;
    const size_t limit = option_on(conf, ImageOption::JolietLong) ? 103 : 64;
    std::unordered_set<std::string> seen;
    for (const PlanNode &n : t.nodes) {
        if (utf8 && !isoprofile::valid_utf8(n.name)) return true;
        std::string key = std::to_string(n.parent) + "/";
        size_t units = 0;
        for (size_t at = 0; at < n.name.size() && units < limit;) {
            unsigned cp = 0;
            const size_t len = utf8 ? isoprofile::utf8_decode(n.name, at, &cp) : 1;
            if (len == 0 || cp > 0xFFFF) break;
            const char c = n.name[at];
            key += strchr("*:;?\\", c) && len == 1 ? std::string("_") : n.name.substr(at, len);
            at += len;
            ++units;
        }
        if (!seen.insert(std::move(key)).second) return true;
    }
    return false;
}

SplitPlan pack(const SplitSource &src, const std::string &size, const PlanTree &t,
               uint64_t capacity, const std::string &disc) {
    const std::string index = longest_index_text(src.name, t);
    try {
        if (links_followed(src.opts.conf)) {
            IsoBoundSizer sizer(t, {{kDiscIndexName, index.size()}});
            return plan_split(t, capacity, sizer);
        }
        DryRunSizer sizer(src, size, t, index);
        return plan_split(t, capacity, sizer);
    } catch (const EntryTooBig &e) {
        throw too_big(t.nodes[e.node], capacity, disc);
    }
}

// Whether the selection's own image fits the disc, with its size from one dry
// run: asked when the plan needs one disc, or more by the sizer's bounds while
// the files' data alone would fit.
bool fits_one(const IsoImgInfo &source, const PlanTree &t, const SplitPlan &plan, uint64_t capacity,
              uint64_t *image) {
    if (plan.discs.size() > 1) {
        uint64_t data = 0;
        for (const PlanNode &n : t.nodes)
            if (!n.folder) data += (n.bytes + 2047) / 2048 * 2048;
        if (data > capacity) return false;
    }
    *image = estimate_profile(Profile(source)).image_bytes;
    return plan.discs.size() <= 1 || *image <= capacity;
}

// The recovery data in the room each disc has left; throws NeedsRoom.
RecoveryPlan recovery_for(int level, const SplitSource &src, const PlanTree &t,
                          const SplitPlan &plan, uint64_t disc_bytes, DiscSet *set) {
    std::vector<SetFile> all;
    for (int root : t.roots)
        set_files_below(src.tree, t.nodes[root].path, &all);
    const uint64_t reserve = recovery_reserve(all, 999);
    const uint64_t most = disc_bytes > reserve ? disc_bytes - reserve : 0;
    set->files.assign(plan.discs.size(), {});
    std::vector<uint64_t> rooms;
    for (size_t k = 0; k < plan.discs.size(); ++k) {
        for (int i : plan.discs[k])
            set_files_below(src.tree, t.nodes[i].path, &set->files[k]);
        rooms.push_back(most > plan.disc_bytes[k] ? most - plan.disc_bytes[k] : 0);
    }
    const uint64_t base = plan.base_bytes;
    RecoveryPlan rec = plan_recovery(level, set->files, rooms, most > base ? most - base : 0);
    if (!rec.feasible) throw NeedsRoom{};
    return rec;
}

// A preview's discs: each disc's figure as the plan sized it, plus everything
// recovery data adds, at most.
void preview_discs(const DiscSet &set, const SplitPlan &plan, SplitResult *r) {
    const uint64_t reserve =
        r->recovery.feasible ? recovery_reserve(set.all_files(), set.disc_names.size()) : 0;
    for (size_t k = 0; k < set.disc_names.size(); ++k) {
        SplitDisc d;
        d.name = set.disc_names[k];
        d.recovery_only = k >= set.parts;
        d.recovery_bytes = recovery_share(*r, k);
        const uint64_t bytes = k < set.parts ? plan.disc_bytes[k] : plan.base_bytes;
        d.image_bytes = std::min(r->disc_bytes, bytes + reserve + d.recovery_bytes);
        if (k < set.parts) d.items = set.items[k];
        r->discs.push_back(d);
    }
}

// One packing of the discs to at most shrink bytes less than the disc each, and
// with level > 0 the recovery data planned into the room left.
SplitResult split_within(const IsoImgInfo &source, const std::string &size, bool preview, int level,
                         uint64_t shrink, const std::function<bool()> &stopped) {
    const SplitSource src = splittable(source);
    const PlanTree t = plan_tree_of(read_selection(source, ""));
    refuse_reserved_names(source, t, level);

    SplitResult r;
    r.preview = preview;
    const SizeClass size_class =
        parse_size_class(size).value_or(size_class_of(src.opts.conf.lmtSize));
    r.disc = size_class_word(size_class);
    r.disc_bytes = bytes_of_kb(size_class_kb(size_class));
    const uint64_t capacity = r.disc_bytes > shrink ? r.disc_bytes - shrink : 0;

    // genisoimage's own words for a selection it would stop at.
    if (names_genisoimage_may_refuse(t, src.opts.conf)) estimate_profile(Profile(source, src.opts));
    const SplitPlan plan = pack(src, size, t, capacity, r.disc);
    r.first_fit_discs = plan.first_fit_discs;
    r.first_fit_left_out = plan.first_fit_left_out;
    if (fits_one(source, t, plan, capacity, &r.selection_image_bytes)) return r; // nothing made

    DiscSet set;
    set.name = src.name;
    set.parts = plan.discs.size();
    if (level > 0) r.recovery = recovery_for(level, src, t, plan, r.disc_bytes, &set);
    const size_t n = set.parts;
    for (size_t k = 0; k < n; ++k)
        set.disc_names.push_back(src.name + " " + std::to_string(k + 1) + " of " +
                                 std::to_string(n));
    if (r.recovery.extra_disc) set.disc_names.push_back(src.name + " recovery");
    // The part names, refused before anything is made when a profile has one.
    Catalogue cat;
    for (const std::string &d : set.disc_names)
        for (int i = 0; i < cat.count(); ++i)
            if (d == cat[i].isoImgName)
                throw Failure{kFailed, "a profile named \"" + d +
                                           "\" exists already: delete it or rename the set's "
                                           "profile first"};
    for (std::vector<int> disc : plan.discs) {
        std::sort(disc.begin(), disc.end(),
                  [&](int a, int b) { return t.nodes[a].path < t.nodes[b].path; });
        set.items.emplace_back();
        for (int i : disc)
            set.items.back().push_back(item_name(t.nodes[i]));
    }
    if (preview)
        preview_discs(set, plan, &r);
    else
        make_parts(source, src, size, t, plan, set, &r, stopped);
    return r;
}

} // namespace

SplitResult split_profile(const IsoImgInfo &source, const std::string &size, bool preview,
                          int recovery, const std::function<bool()> &stopped) {
    const int level = recovery < 0 ? recovery_setting(source) : recovery;
    if (level <= 0) return split_within(source, size, preview, 0, 0, stopped);
    // The discs are packed leaving room for every disc's share of the index and
    // the set's list; where the recovery data then does not fit, even with an
    // extra disc, with a fifth less each time, down to about half a disc.
    std::vector<SetFile> all;
    set_files_below(files_of(source).staging_tree(), "", &all);
    uint64_t shrink = recovery_reserve(all, 999);
    const uint64_t disc = bytes_of_kb(size_class_kb(
        parse_size_class(size).value_or(size_class_of(read_config(source).conf.lmtSize))));
    for (int attempt = 0;; ++attempt) {
        try {
            return split_within(source, size, preview, level, shrink, stopped);
        } catch (const NeedsRoom &) {
        } catch (const Failure &f) {
            if (attempt == 0 || f.status != kTooBig) throw;
        }
        if (attempt == 3)
            throw Failure{kFailed, "recovery data of level " + std::to_string(level) + " (any " +
                                       std::to_string(level) +
                                       " discs lost) does not fit this set even on discs about "
                                       "half full: choose a lower level"};
        shrink += (disc - shrink) / 5;
    }
}

nlohmann::json split_json(const SplitResult &r) {
    nlohmann::json discs = nlohmann::json::array();
    for (const SplitDisc &d : r.discs) {
        nlohmann::json j{{"imageBytes", d.image_bytes}};
        if (!r.preview) j["id"] = std::to_string(d.info.profileId);
        put_name(j, "name", d.name);
        nlohmann::json items = nlohmann::json::array();
        for (const std::string &i : d.items) {
            nlohmann::json e;
            put_name(e, "path", i);
            items.push_back(e);
        }
        j["items"] = items;
        if (r.recovery.feasible) {
            j["recoveryOnly"] = d.recovery_only;
            j["recoveryBytes"] = d.recovery_bytes;
        }
        discs.push_back(j);
    }
    nlohmann::json out{{"preview", r.preview},
                       {"sizeClass", r.disc},
                       {"sizeClassBytes", r.disc_bytes},
                       {"discs", discs},
                       {"firstFitDiscs", r.first_fit_discs},
                       {"firstFitLeftOut", r.first_fit_left_out}};
    if (r.recovery.feasible)
        out["recovery"] = {{"level", r.recovery.level},
                           {"extraDisc", r.recovery.extra_disc},
                           {"blockBytes", r.recovery.block_bytes},
                           {"recoveryBytes", r.recovery.recovery_bytes()},
                           {"setId", r.set_id}};
    return out;
}

} // namespace frontend
