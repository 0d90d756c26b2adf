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
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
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

// A folder of /mnt/HD that is a volume: a mounted file system of its own, not a
// link and not a folder left behind by an unmounted disk.
bool mounted_volume(const std::string &name) {
    struct stat vol;
    const std::string path = kVolumes + "/" + name;
    return !name.empty() && name[0] != '.' && lstat(path.c_str(), &vol) == 0 &&
           S_ISDIR(vol.st_mode) && isoprofile::on_mounted_volume(path);
}

// One answer for every path that leads off the volumes, whether or not
// something exists there: it names nothing but the path as given.
[[noreturn]] void off_the_volumes(const std::string &given) {
    throw HttpError{403, given + " leads out of the data volumes: only folders and files under " +
                             kVolumes + "/<volume>/ can be chosen, and no profile folder"};
}

// Resolves a path one component at a time, following links, without looking
// at anything off the volumes: a link whose target leaves them is refused
// before its target is examined.
std::string resolve_on_volumes(const std::string &given) {
    std::vector<std::string> todo = components(given); // refuses ".."
    if (todo.size() < 3 || todo[0] != "mnt" || todo[1] != "HD") off_the_volumes(given);
    std::reverse(todo.begin(), todo.end());
    std::string cur;
    size_t volume_root = 0; // length of "/mnt/HD/<volume>" in cur
    int links = 0;
    auto enter_volume = [&](const std::string &name) {
        if (name == isoprofile::kSystemFolder) off_the_volumes(given);
        struct stat st;
        if (lstat((kVolumes + "/" + name).c_str(), &st) != 0)
            throw HttpError{404, given + " does not exist: no volume " + name};
        if (!mounted_volume(name))
            throw HttpError{403, given + ": " + name + " is not a mounted volume"};
        cur = kVolumes + "/" + name;
        volume_root = cur.size();
    };
    todo.pop_back();
    todo.pop_back();
    enter_volume(todo.back());
    todo.pop_back();
    while (!todo.empty()) {
        const std::string part = todo.back();
        todo.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") { // from a link's target
            if (cur.size() == volume_root) off_the_volumes(given);
            cur.erase(cur.rfind('/'));
            continue;
        }
        if (part == isoprofile::kSystemFolder) off_the_volumes(given);
        const std::string next = cur + "/" + part;
        if (next.size() >= kMaxPath) throw HttpError{400, given + ": the path is too long"};
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                throw HttpError{404, given + " does not exist"};
            if (errno == EACCES) throw HttpError{403, given + " cannot be read"};
            throw HttpError{400, given + " cannot be looked up"};
        }
        if (!S_ISLNK(st.st_mode)) {
            cur = next;
            continue;
        }
        if (++links > 40) throw HttpError{400, given + ": too many links in a row"};
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        const ssize_t n = readlink(next.c_str(), &target[0], target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size())
            throw HttpError{400, given + " cannot be looked up"};
        target.resize(static_cast<size_t>(n));
        std::vector<std::string> parts;
        for (size_t i = 0; i <= target.size();) {
            size_t j = target.find('/', i);
            if (j == std::string::npos) j = target.size();
            parts.push_back(target.substr(i, j - i));
            i = j + 1;
        }
        if (!target.empty() && target[0] == '/') {
            // parts[0] is the empty text before the leading slash.
            if (parts.size() < 4 || parts[1] != "mnt" || parts[2] != "HD") off_the_volumes(given);
            enter_volume(parts[3]);
            parts.erase(parts.begin(), parts.begin() + 4);
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            todo.push_back(*it);
    }
    return cur;
}

} // namespace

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
        if (params.contains(key))
            throw HttpError{400,
                            "give \"" + std::string(key) + "\" or \"" + hex_key + "\", not both"};
        if (!from_hex(param_string(params, hex_key.c_str()), &path))
            throw HttpError{400, "\"" + hex_key + "\" is not hexadecimal"};
    } else {
        path = param_string(params, key);
    }
    if (path.empty() || path[0] != '/')
        throw HttpError{400, "\"" + std::string(key) + "\" must be an absolute path"};
    if (path.find('\0') != std::string::npos)
        throw HttpError{400, "\"" + hex_key + "\" may not contain a NUL byte"};
    if (path.size() >= kMaxPath) throw HttpError{400, "\"" + std::string(key) + "\" is too long"};
    return resolve_on_volumes(path);
}

namespace {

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
        // What the link leads to, found as a request's path would be: a link off
        // the volumes is one kind, whatever is there; a broken one on them another.
        en.kind = "link-outside";
        try {
            const std::string real = resolve_on_volumes(dir + "/" + name);
            struct stat target;
            if (stat(real.c_str(), &target) == 0) {
                en.kind = S_ISDIR(target.st_mode) ? "link-folder" : "link-file";
                en.selectable = true;
                if (!S_ISDIR(target.st_mode)) en.size = target.st_size;
            }
        } catch (const HttpError &e) {
            if (e.http == 404) en.kind = "link-broken";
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

bool page_order(const Entry &a, const Entry &b) {
    if (a.is_folder() != b.is_folder()) return a.is_folder();
    return a.name < b.name;
}

struct Listing {
    size_t total = 0;
    std::vector<Entry> page; // the page's entries in order
};

struct CloseDir {
    void operator()(DIR *d) const { closedir(d); }
};

// The top of the browser: the mounted volumes, by name.
Listing volumes(const std::string &dir, DIR *d, const Page &page, const NameFilter &filter) {
    Listing out;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == isoprofile::kSystemFolder) continue;
        if (!mounted_volume(name) || !filter.matches(name)) continue;
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
        const Entry en = classified(dir, name, st);
        if (en.kind == "folder") out.page.push_back(en);
    }
    std::sort(out.page.begin(), out.page.end(), page_order);
    out.total = out.page.size();
    const size_t from = std::min(out.total, static_cast<size_t>(page.offset));
    const size_t to = std::min(out.total, static_cast<size_t>(page.offset + page.limit));
    out.page = std::vector<Entry>(out.page.begin() + from, out.page.begin() + to);
    return out;
}

// The entries of dir the page may show, folders first, then by name; one page of
// them. Entries are looked at by name in the folder's descriptor, and only as far
// as their place needs: the listing's kind tells a folder, and a link is followed
// to know whether it leads to one; sizes and the rest only for the page, which is
// picked without ordering the whole folder.
Listing listing(const std::string &dir, bool top, const Page &page, const NameFilter &filter) {
    std::unique_ptr<DIR, CloseDir> d(opendir(dir.c_str()));
    if (!d)
        throw HttpError{errno == EACCES    ? 403
                        : errno == ENOTDIR ? 400
                                           : 404,
                        dir + (errno == ENOTDIR ? " is not a folder" : " cannot be read")};
    if (top) return volumes(dir, d.get(), page, filter);
    Listing out;
    // A folder that can be listed but not searched shows nothing: none of its
    // entries can be looked at.
    if (faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0) return out;
    const int fd = dirfd(d.get());
    std::vector<Entry> entries;
    std::vector<bool> done; // the entry is classified whole
    while (struct dirent *e = readdir(d.get())) {
        const char *name = e->d_name;
        if (!strcmp(name, ".") || !strcmp(name, "..") || !strcmp(name, isoprofile::kSystemFolder) ||
            !filter.matches(name))
            continue;
        struct stat st;
        if (e->d_type == DT_DIR) {
            entries.push_back({name, "folder", true});
            done.push_back(true);
        } else if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) {
            entries.push_back({name, "other"}); // classified if on the page
            done.push_back(false);
        } else if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entries.push_back(classified(dir, name, st));
            done.push_back(true);
        }
    }
    out.total = entries.size();
    const size_t from = std::min(out.total, static_cast<size_t>(page.offset));
    const size_t to = std::min(out.total, static_cast<size_t>(page.offset + page.limit));
    if (from == to) return out;
    // Names are unique in a folder, so the order is total and the page the same
    // as in a listing ordered whole.
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto before = [&](size_t a, size_t b) { return page_order(entries[a], entries[b]); };
    if (from > 0) std::nth_element(order.begin(), order.begin() + from, order.end(), before);
    if (to < order.size())
        std::nth_element(order.begin() + from, order.begin() + to, order.end(), before);
    std::sort(order.begin() + from, order.begin() + to, before);
    for (size_t i = from; i < to; ++i) {
        Entry en = entries[order[i]];
        struct stat st;
        if (!done[order[i]])
            en = fstatat(fd, en.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                     ? classified(dir, en.name, st)
                     : Entry{en.name, "other"};
        out.page.push_back(en);
    }
    return out;
}

// The page's JSON: the folder, its parent (empty at a volume), the total and one
// page of entries.
Json listing_json(const std::string &dir, bool top, const Listing &listed, const Page &page) {
    Json out = {{"total", listed.total}, {"offset", page.offset}, {"limit", page.limit}};
    put_path(out, dir);
    if (!top) {
        const std::string parent = dir.substr(0, dir.rfind('/'));
        out["parent"] = on_a_volume(parent) ? Json(parent) : Json("");
        if (on_a_volume(parent) && !isoprofile::valid_utf8(parent))
            out["parentHex"] = to_hex(parent);
        out["volume"] = isoprofile::volume_of(dir);
        out["freeBytes"] = frontend::free_bytes(dir);
    }
    Json list = Json::array();
    for (const Entry &en : listed.page) {
        Json j = {{"name", en.name}, {"kind", en.kind}, {"selectable", en.selectable}};
        if (en.size >= 0) j["size"] = en.size;
        put_path(j, dir + "/" + en.name);
        if (top) j["freeBytes"] = frontend::free_bytes(dir + "/" + en.name);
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
    return listing_json(dir, top, listing(dir, top, page, NameFilter(params)), page);
}

Json make_folder(const Json &params) {
    const std::string parent = confined_path(params, "path");
    const std::string name = param_string(params, "name");
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.size() > 255)
        throw HttpError{400, "\"name\" must be one folder name of at most 255 bytes, without /"};
    if (name == isoprofile::kSystemFolder)
        throw HttpError{403, "that name is kept for profile folders"};
    if (!isoprofile::valid_utf8(name)) throw HttpError{400, "\"name\" must be UTF-8"};
    const std::string path = parent + "/" + name;
    if (path.size() >= kMaxPath) throw HttpError{400, "the new folder's path is too long"};
    if (mkdir(path.c_str(), 0777) != 0) {
        const int e = errno;
        const std::string volume = isoprofile::volume_of(parent);
        if (e == EEXIST)
            throw HttpError{409, "there is already something named " + name + " in " + parent};
        if (e == ENOSPC || e == EDQUOT)
            throw HttpError{507, "the volume " + volume + " is full", ISOPROFILE_ERR_NO_SPACE};
        if (e == EROFS) throw HttpError{403, "the volume " + volume + " is read-only"};
        if (e == EACCES || e == EPERM)
            throw HttpError{403, "no permission to make a folder in " + parent};
        throw HttpError{500, "the folder " + name + " could not be made in " + parent};
    }
    Json out = {{"name", name}, {"kind", "folder"}, {"selectable", true}};
    put_path(out, path);
    return out;
}

} // namespace web
