// SPDX-License-Identifier: MIT
#include "catalogue.hpp"
#include "catalogue_rules.hpp"
#include "failure.hpp"
#include "name_index.hpp"
#include "volumes.hpp"
#include "words.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <memory>
#include <new>

namespace frontend {

namespace {

using isoprofile::ConfigRead;

// Whether ref names the profile: its display name, image name, directory (with
// or without a final "/") or id.
bool names(const std::string &ref, uint64_t id, const std::string &name, const std::string &display,
           const std::string &dir) {
    return ref == display || ref == name || ref == dir || ref == std::to_string(id) ||
           (ref.size() > 1 && ref.back() == '/' && ref.compare(0, ref.size() - 1, dir) == 0 &&
            ref.size() - 1 == dir.size());
}

struct Hit {
    uint64_t id;
    std::string display, dir;
};

[[noreturn]] void refuse(const std::string &ref, const std::vector<Hit> &hits) {
    if (hits.empty())
        throw Failure{kNoSuchProfile,
                      "no profile named \"" + ref + "\" (see: " + step(Step::List) + ")"};
    std::string all;
    for (const Hit &h : hits)
        all += std::string("\n  ") + std::to_string(h.id) + "  " + visible(h.display) + "  " +
               visible(h.dir);
    throw Failure{kAmbiguous, "\"" + ref + "\" names " + std::to_string(hits.size()) +
                                  " profiles; give one's id or directory:" + all};
}

Listed listed(const IsoImgInfo &rec, const ConfigRead &cfg, uint32_t found) {
    Listed l;
    l.id = rec.profileId;
    l.dir = rec.profilePath;
    l.name = rec.isoImgName;
    l.readable = cfg.ok();
    l.status = cfg.status;
    if (l.readable) {
        l.lmt_size = cfg.conf.lmtSize;
        l.destination = cfg.destination;
    }
    l.found = found;
    return l;
}

struct FreeText {
    void operator()(char *p) const { free(p); }
};

std::string mac_text() {
    std::unique_ptr<char, FreeText> mac(
        LIB_Get_Strdup_Mac_Address(isoprofile::files::kMacInterface, ""));
    return mac && strlen(mac.get()) >= isoprofile::kMacLength ? std::string(mac.get()) : "";
}

// The profile at dir when the library's scan would list it there: dir is
// "/mnt/HD/<volume>/.systemfile/isodata/<entry>" of a volume the scan reads and
// an entry of this appliance's.
bool read_profile_at(const std::string &dir, IsoImgInfo &info, ConfigRead &cfg) {
    const std::string root = std::string(isoprofile::kVolumesRoot) + "/";
    if (dir.compare(0, root.size(), root) != 0) return false;
    const size_t vol_end = dir.find('/', root.size());
    if (vol_end == std::string::npos) return false;
    const std::string volume = dir.substr(root.size(), vol_end - root.size());
    const std::string folder = dir.substr(0, vol_end) + "/" + isoprofile::kProfileRoot;
    if (!isoprofile::is_volume_name(volume.c_str()) || dir.compare(0, folder.size(), folder) != 0 ||
        dir.size() <= folder.size() + 1 || dir[folder.size()] != '/')
        return false;
    const std::string entry = dir.substr(folder.size() + 1);
    const std::string mac = mac_text();
    if (mac.empty() || entry.find('/') != std::string::npos || entry == "." || entry == ".." ||
        !isoprofile::parse_profile_dir_name(entry.c_str(), mac.c_str()).ours)
        return false;
    memset(&info, 0, sizeof info);
    return isoprofile::read_candidate(folder.c_str(), entry.c_str(), DT_UNKNOWN, info, cfg);
}

// Calls take(folder, mac) for the catalogue folder of every volume the scan reads.
void for_each_profile_folder(
    const std::function<void(const std::string &, const std::string &)> &take) {
    const std::string mac = mac_text();
    if (mac.empty()) return;
    std::unique_ptr<DIR, int (*)(DIR *)> volumes(opendir(isoprofile::kVolumesRoot), closedir);
    std::vector<std::string> folders;
    while (struct dirent *v = volumes ? readdir(volumes.get()) : nullptr)
        if (isoprofile::is_volume_name(v->d_name))
            folders.push_back(std::string(isoprofile::kVolumesRoot) + "/" + v->d_name + "/" +
                              isoprofile::kProfileRoot);
    volumes.reset();
    for (const std::string &folder : folders)
        take(folder, mac);
}

// Whether an indexed profile may be the one ref names (see names()): by its
// image name, its display name "<name>(<date>)", its id, or its directory. Only
// a profile that may is read.
// ref_is_number: ref is all digits, as an id is.
bool may_name(const std::string &ref, bool ref_is_number, const IndexedEntry &e) {
    const std::string_view r(ref);
    if (e.name.find('\\') != std::string_view::npos) return true; // an escaped name: read it
    if (r.compare(0, e.name.size(), e.name) == 0 &&
        (r.size() == e.name.size() || r[e.name.size()] == '('))
        return true;
    if (!ref.empty() && ref[0] == '/') return r.find(e.entry) != std::string_view::npos;
    if (!ref_is_number) return false;
    const std::string_view id = stamp_number(e.entry);
    return id == r || id.size() > 19;
}

} // namespace

std::string Listed::display() const {
    return info().displayName;
}

Config Listed::config() const {
    Config c;
    c.result = readable ? 0 : -1;
    c.status = status;
    c.conf.lmtSize = lmt_size;
    c.destination = destination;
    return c;
}

IsoImgInfo Listed::info() const {
    IsoImgInfo i;
    memset(&i, 0, sizeof i);
    i.profileId = id;
    snprintf(i.profilePath, sizeof i.profilePath, "%s", dir.c_str());
    snprintf(i.isoImgName, sizeof i.isoImgName, "%s", name.c_str());
    const std::string entry = dir.substr(dir.rfind('/') + 1);
    const std::string text =
        name + "(" + isoprofile::parse_profile_dir_name(entry.c_str(), "").date + ")";
    snprintf(i.displayName, sizeof i.displayName, "%s", text.c_str());
    return i;
}

Config read_config(const IsoImgInfo &info) {
    return isoprofile::read_config(isoprofile::files::files_of(info).config());
}

std::vector<Listed> list_catalogue() {
    std::vector<Listed> out;
    DIR *volumes = opendir(isoprofile::kVolumesRoot);
    if (!volumes) {
        perror("opendir");
        return out;
    }
    const std::string mac = mac_text();
    std::vector<std::string> folders;
    while (struct dirent *e = readdir(volumes))
        if (isoprofile::is_volume_name(e->d_name))
            folders.push_back(std::string(isoprofile::kVolumesRoot) + "/" + e->d_name + "/" +
                              isoprofile::kProfileRoot);
    if (closedir(volumes) != 0) perror("closedir");
    IsoImgInfo rec;
    for (const std::string &folder : folders) {
        DIR *dir = opendir(folder.c_str());
        if (!dir) {
            perror("opendir");
            continue;
        }
        // The candidates are counted first: a list grown by doubling would need
        // half as much again while it grows.
        size_t candidates = 0;
        while (struct dirent *e = mac.empty() ? nullptr : readdir(dir))
            candidates += isoprofile::parse_profile_dir_name(e->d_name, mac.c_str()).ours;
        out.reserve(out.size() + candidates);
        rewinddir(dir);
        while (struct dirent *e = candidates ? readdir(dir) : nullptr) {
            if (!isoprofile::parse_profile_dir_name(e->d_name, mac.c_str()).ours) continue;
            memset(&rec, 0, sizeof rec);
            ConfigRead cfg;
            if (!isoprofile::read_candidate(folder.c_str(), e->d_name, e->d_type, rec, cfg))
                continue;
            out.push_back(listed(rec, cfg, static_cast<uint32_t>(out.size())));
        }
        if (closedir(dir) != 0) perror("closedir");
    }
    // Newest first, as the library orders its list; in place, profiles of one
    // second in the order found.
    std::sort(out.begin(), out.end(), [](const Listed &a, const Listed &b) {
        return a.id != b.id ? a.id > b.id : a.found < b.found;
    });
    return out;
}

Found find_stored(const std::string &ref) {
    Found found;
    // A directory is read alone: no other profile has it, and image names (and
    // with them display names) are single path components, never a path.
    if (!ref.empty() && ref[0] == '/') {
        const std::string dir =
            ref.size() > 1 && ref.back() == '/' ? ref.substr(0, ref.size() - 1) : ref;
        ConfigRead cfg;
        if (read_profile_at(dir, found.info, cfg)) {
            found.stored = cfg;
            return found;
        }
    }
    // An id or a name: the folders' indexes give the entries that may carry it;
    // only those configurations are read.
    // Only those that name it, each with its configuration as read.
    std::vector<std::pair<Listed, ConfigRead>> all;
    uint32_t found_at = 0;
    const bool ref_is_number =
        !ref.empty() && ref.find_first_not_of("0123456789") == std::string::npos;
    for_each_profile_folder([&](const std::string &folder, const std::string &mac) {
        IsoImgInfo rec;
        for_each_indexed(folder, mac, [&](const IndexedEntry &e) {
            const uint32_t place = found_at++;
            if (e.listed && !may_name(ref, ref_is_number, e)) return;
            memset(&rec, 0, sizeof rec);
            ConfigRead cfg;
            const std::string entry(e.entry);
            if (isoprofile::read_candidate(folder.c_str(), entry.c_str(), DT_UNKNOWN, rec, cfg) &&
                names(ref, rec.profileId, rec.isoImgName, rec.displayName, rec.profilePath))
                all.emplace_back(listed(rec, cfg, place), cfg);
        });
    });
    // In the catalogue's order: newest first, profiles of one second as found.
    std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) {
        return a.first.id != b.first.id ? a.first.id > b.first.id : a.first.found < b.first.found;
    });
    std::vector<Hit> hits;
    for (const auto &p : all)
        hits.push_back({p.first.id, p.first.display(), p.first.dir});
    if (hits.size() != 1) refuse(ref, hits);
    found.info = all[0].first.info();
    found.stored = all[0].second;
    return found;
}

IsoImgInfo find_profile(const std::string &ref) {
    return find_stored(ref).info;
}

Catalogue::Catalogue(const std::vector<Listed> &listed) {
    // Grown in steps of ten, the slots after the last record null, as the scan
    // leaves its list: the library's maintenance works on it.
    const size_t slots = (listed.size() + 9) / 10 * 10;
    if (slots == 0) return;
    items_ = static_cast<IsoImgInfo **>(calloc(slots, sizeof *items_));
    if (!items_) throw std::bad_alloc();
    for (const Listed &p : listed) {
        IsoImgInfo *rec = static_cast<IsoImgInfo *>(malloc(sizeof(IsoImgInfo)));
        if (!rec) {
            LIB_Free_IsoImgInfo(&items_, &count_);
            throw std::bad_alloc();
        }
        *rec = p.info();
        items_[count_++] = rec;
    }
}

int Catalogue::find(const std::string &ref) const {
    std::vector<int> at;
    std::vector<Hit> hits;
    for (int i = 0; i < count_; ++i) {
        const IsoImgInfo &p = *items_[i];
        if (names(ref, p.profileId, p.isoImgName, p.displayName, p.profilePath)) {
            at.push_back(i);
            hits.push_back({p.profileId, p.displayName, p.profilePath});
        }
    }
    if (hits.size() != 1) refuse(ref, hits);
    return at[0];
}

std::string profile_ref(const IsoImgInfo &info) {
    const std::string id = std::to_string(info.profileId);
    // Only the directories whose names carry the same id are read.
    int same = 0;
    for_each_profile_folder([&](const std::string &folder, const std::string &mac) {
        IsoImgInfo rec;
        for_each_indexed(folder, mac, [&](const IndexedEntry &e) {
            if (same > 1) return;
            const std::string_view number = stamp_number(e.entry);
            if (number != id && number.size() <= 19) return;
            const std::string entry(e.entry);
            if (isoprofile::parse_profile_dir_name(entry.c_str(), mac.c_str()).id != info.profileId)
                return;
            memset(&rec, 0, sizeof rec);
            ConfigRead cfg;
            same += isoprofile::read_candidate(folder.c_str(), entry.c_str(), DT_UNKNOWN, rec, cfg);
        });
    });
    return same > 1 ? std::string(info.profilePath) : id;
}

} // namespace frontend
