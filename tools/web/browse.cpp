// SPDX-License-Identifier: MIT
// Paths from requests, confined to the data volumes, and the folder browser.
#include "paths.hpp"
#include "utf8.hpp"
#include "volumes.hpp"
#include "web.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace web {

namespace {

const std::string kVolumes = isoprofile::kVolumesRoot;

bool from_hex(const std::string &hex, std::string *out) {
    if (hex.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

std::string to_hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The components of an absolute path; ".." is refused before anything is
// resolved, "." and empty components are dropped.
std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> parts;
    size_t i = 1;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        const std::string part = path.substr(i, j - i);
        if (part == "..") throw HttpError{400, "a path may not contain \"..\""};
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

// Whether a path lies on a mounted volume (the volume itself or below it) and
// outside the profiles' own folder: the library's rules.
bool on_a_volume(const std::string &path) {
    return isoprofile::on_mounted_volume(path) && !isoprofile::in_profile_root(path);
}

std::string resolved(const std::string &path) {
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), free);
    return real ? std::string(real.get()) : std::string();
}

} // namespace

std::string param_string(const Json &params, const char *key, bool required) {
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) {
        if (required) throw HttpError{400, std::string("the request needs \"") + key + "\""};
        return {};
    }
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    if (!it->is_string()) throw HttpError{400, std::string("\"") + key + "\" must be text"};
    const std::string &s = it->get_ref<const std::string &>();
    if (s.size() > kMaxPath) throw HttpError{400, std::string("\"") + key + "\" is too long"};
    return s;
}

void put_path(Json &into, const std::string &path) {
    into["path"] = path; // invalid bytes become U+FFFD when the response is written
    if (!isoprofile::valid_utf8(path)) {
        into["pathHex"] = to_hex(path);
        into["invalidUtf8"] = true;
    }
}

std::string confined_path(const Json &params, const char *key) {
    std::string path;
    const std::string hex_key = std::string(key) + "Hex";
    if (params.contains(hex_key)) {
        if (!from_hex(param_string(params, hex_key.c_str()), &path))
            throw HttpError{400, "\"" + hex_key + "\" is not hexadecimal"};
    } else {
        path = param_string(params, key);
    }
    if (path.empty() || path[0] != '/')
        throw HttpError{400, "\"" + std::string(key) + "\" must be an absolute path"};
    if (path.find('\0') != std::string::npos)
        throw HttpError{400, "a path may not contain a NUL byte"};
    if (path.size() > kMaxPath) throw HttpError{400, "the path is too long"};
    components(path); // refuses ".."
    if (!on_a_volume(path))
        throw HttpError{403, "only folders and files under " + kVolumes +
                                 "/<volume>/ can be chosen, and no profile folder"};
    const std::string real = resolved(path);
    if (real.empty()) throw HttpError{404, path + " does not exist"};
    if (!on_a_volume(real))
        throw HttpError{403, path + " leads out of the data volumes (" + real + ")"};
    return real;
}

namespace {

// One page of a listing: where it starts and how many entries it holds at most.
struct Page {
    long long offset = 0, limit = 200;
};

Page page_of(const Json &params) {
    Page p;
    if (params.contains("offset")) p.offset = std::atoll(param_string(params, "offset").c_str());
    if (params.contains("limit")) p.limit = std::atoll(param_string(params, "limit").c_str());
    if (p.offset < 0 || p.limit < 1 || p.limit > kMaxPage)
        throw HttpError{400,
                        "offset must be 0 or more, and limit 1 to " + std::to_string(kMaxPage)};
    return p;
}

struct Entry {
    std::string name, kind;
    bool selectable = false;
    long long size = -1;
    bool is_folder() const { return kind == "folder" || kind == "link-folder"; }
};

// What an entry of dir is for the page: a folder or file to select, a link to
// one on the volumes, or something not offered ("link-outside", "other").
Entry classified(const std::string &dir, const std::string &name, const struct stat &st) {
    Entry en{name, "other"};
    if (S_ISLNK(st.st_mode)) {
        const std::string real = resolved(dir + "/" + name);
        struct stat target;
        if (!real.empty() && on_a_volume(real) && stat(real.c_str(), &target) == 0) {
            en.kind = S_ISDIR(target.st_mode) ? "link-folder" : "link-file";
            en.selectable = true;
            if (!S_ISDIR(target.st_mode)) en.size = target.st_size;
        } else {
            en.kind = "link-outside"; // broken, or leads off the volumes: not offered
        }
    } else if (S_ISDIR(st.st_mode)) {
        en.kind = "folder";
        en.selectable = true;
    } else if (S_ISREG(st.st_mode)) {
        en.kind = "file";
        en.selectable = true;
        en.size = st.st_size;
    }
    return en;
}

// The entries of dir the page may show, folders first, then by name. At the top
// (the volumes themselves) only mounted volumes are shown.
std::vector<Entry> listing(const std::string &dir, bool top) {
    struct CloseDir {
        void operator()(DIR *d) const { closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> d(opendir(dir.c_str()));
    if (!d)
        throw HttpError{errno == EACCES    ? 403
                        : errno == ENOTDIR ? 400
                                           : 404,
                        dir + (errno == ENOTDIR ? " is not a folder" : " cannot be read")};
    std::vector<Entry> entries;
    while (struct dirent *e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == isoprofile::kSystemFolder) continue;
        if (top && (name[0] == '.' || !on_a_volume(dir + "/" + name))) continue;
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
        const Entry en = classified(dir, name, st);
        if (top && en.kind != "folder") continue;
        entries.push_back(en);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.is_folder() != b.is_folder()) return a.is_folder();
        return a.name < b.name;
    });
    return entries;
}

// The page's JSON: the folder, its parent (empty at a volume), the total and one
// page of entries.
Json listing_json(const std::string &dir, bool top, const std::vector<Entry> &entries,
                  const Page &page) {
    Json out = {{"total", entries.size()}, {"offset", page.offset}, {"limit", page.limit}};
    put_path(out, dir);
    if (!top) {
        const std::string parent = dir.substr(0, dir.rfind('/'));
        out["parent"] = on_a_volume(parent) ? Json(parent) : Json("");
        if (on_a_volume(parent) && !isoprofile::valid_utf8(parent))
            out["parentHex"] = to_hex(parent);
    }
    Json list = Json::array();
    for (size_t i = static_cast<size_t>(page.offset);
         i < entries.size() && i < static_cast<size_t>(page.offset + page.limit); ++i) {
        const Entry &en = entries[i];
        Json j = {{"name", en.name}, {"kind", en.kind}, {"selectable", en.selectable}};
        if (en.size >= 0) j["size"] = en.size;
        put_path(j, dir + "/" + en.name);
        list.push_back(j);
    }
    out["entries"] = list;
    return out;
}

} // namespace

Json browse(const Json &params) {
    const bool top = param_string(params, "path", false).empty() && !params.contains("pathHex");
    const std::string dir = top ? kVolumes : confined_path(params, "path");
    const Page page = page_of(params);
    return listing_json(dir, top, listing(dir, top), page);
}

} // namespace web
