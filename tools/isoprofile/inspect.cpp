// SPDX-License-Identifier: MIT
#include "inspect.hpp"
#include "core/utf8.hpp"
#include "profile/profile_files.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

// That is 4 * 2^30 = 4294967296 bytes, the first size that no longer fits in 32 bits, so sizes are
// compared with >= and not with >.
constexpr uint64_t k4GiB = 4ull << 30;

// The names in a folder, without "." and "..".
bool entries_of(const std::string &path, std::vector<std::string> *names) {
    // False means that the folder could not be opened. Names are appended to what *names already
    // holds, in the order readdir gives them, which is not sorted.
    DIR *d = opendir(path.c_str());
    if (!d) return false;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names->push_back(n);
    }
    closedir(d);
    return true;
}

// Joliet counts UTF-16 units; a character outside the BMP takes two.
size_t joliet_length(const std::string &name, bool *valid_utf8) {
    size_t units = 0;
    *valid_utf8 = true;
    // The loop has no step of its own: i moves on by the length of the sequence just read. The
    // letter a followed by a four-byte character is 5 bytes and counts 1 + 2 = 3 units.
    for (size_t i = 0; i < name.size();) {
        size_t len = isoprofile::utf8_sequence_length(static_cast<unsigned char>(name[i]));
        // The length test comes first so that the loop below cannot read past the end when a name
        // stops in the middle of a sequence.
        bool ok = len > 0 && i + len <= name.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = isoprofile::utf8_continuation(static_cast<unsigned char>(name[i + k]));
        if (!ok) {
            *valid_utf8 = false;
            // A bad byte counts as one unit and the scan resumes at the next byte, so one bad byte
            // does not swallow the valid characters after it.
            len = 1;
        }
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

// The first max Joliet units of name (whole characters).
std::string joliet_cut(const std::string &name, size_t max) {
    size_t units = 0, i = 0;
    while (i < name.size()) {
        size_t len = isoprofile::utf8_sequence_length(static_cast<unsigned char>(name[i]));
        // A byte that starts no sequence has length 0, which would keep i where it is and loop for
        // ever.
        if (len == 0) len = 1;
        size_t u = len == 4 ? 2 : 1;
        // A two-unit character is not split: with max 64 and 63 units taken, it is left out and
        // the cut name has 63 units.
        if (units + u > max) break;
        units += u;
        i += len;
    }
    // i can lie beyond the end when the last sequence is incomplete; substr then takes what there
    // is.
    return name.substr(0, i);
}

// Walks a staging tree, with dir and entry calling each other for nested folders, and gathers
// findings in out. The first member of a Finding is true for what would be skipped, refused or
// would collide, and false for names or sizes that merely look different to some readers. opt is a
// reference, so the options must outlive the Checker.
struct Checker {
    const IsoImgConf &opt;
    std::vector<Finding> out;
    size_t joliet_max;
    bool limited_size_allowed, utf8_names;

    // path is where the folder lies on disk; rel is its name in the findings, empty for the root
    // so that top entries get no leading slash.
    void dir(const std::string &path, const std::string &rel) {
        std::vector<std::string> names;
        if (!entries_of(path, &names)) {
            out.push_back({true, rel + "/: folder cannot be read"});
            return;
        }
        // Local to this call, because names can collide only within one folder.
        std::map<std::string, std::vector<std::string>> cut_names;
        for (const std::string &n : names) {
            const std::string p = path + "/" + n, r = rel.empty() ? n : rel + "/" + n;
            bool valid = true;
            size_t len = joliet_length(n, &valid);
            if (utf8_names && !valid)
                out.push_back(
                    {false, r + ": name is not valid UTF-8; Joliet readers will see it garbled"});
            if (len > joliet_max)
                out.push_back({false, r + ": name longer than the " + std::to_string(joliet_max) +
                                          " characters Joliet keeps; it is cut"});
            // Short names go in too, since a name of exactly the limit can equal a longer one
            // after the cut. With a limit of 64, two names of 70 characters that differ in the
            // last one share a key.
            cut_names[joliet_cut(n, joliet_max)].push_back(r);
            entry(p, r);
        }
        for (const auto &c : cut_names)
            if (c.second.size() > 1) {
                std::string all;
                for (const std::string &r : c.second)
                    all += (all.empty() ? "" : ", ") + r;
                out.push_back({true, "names collide once cut to " + std::to_string(joliet_max) +
                                         " characters: " + all});
            }
    }

    void entry(const std::string &p, const std::string &r) {
        // l describes the entry itself, st what it leads to; for anything but a symbolic link they
        // are the same.
        struct stat l, st;
        // An entry that cannot be examined, for example one removed since the folder was read,
        // gives no finding.
        if (lstat(p.c_str(), &l) != 0) return;
        if (S_ISLNK(l.st_mode)) {
            char target[4096];
            ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
            // readlink adds no terminator, hence the byte kept free above. When it fails, n is -1
            // and the target is shown as empty text.
            target[n > 0 ? n : 0] = '\0';
            // stat follows the link, so it fails for a link whose source no longer exists.
            if (stat(p.c_str(), &st) != 0) {
                out.push_back(
                    {true, r + ": source " + target + " is gone; the file would be skipped"});
                return;
            }
            if (access(p.c_str(), R_OK) != 0) {
                out.push_back({true, r + ": source " + target + " cannot be read"});
                return;
            }
        } else {
            st = l;
        }
        if (S_ISDIR(st.st_mode)) {
            // Links to folders are not descended into, so a link that points back up the tree
            // cannot make the walk endless.
            if (!S_ISLNK(l.st_mode)) dir(p, r);
            return;
        }
        // Past 32 bits the size wraps: a file of 5 GiB would be shown as 1 GiB. Whether that is a
        // warning or an error depends on the option that lets genisoimage accept such files.
        if (static_cast<uint64_t>(st.st_size) >= k4GiB) {
            if (limited_size_allowed)
                out.push_back(
                    {false, r + ": 4 GiB or more; ISO 9660 and Joliet readers will see its size "
                                "modulo 4 GiB (UDF and Rock Ridge readers see it whole)"});
            else
                out.push_back({true, r + ": 4 GiB or more; genisoimage refuses it without "
                                         "-allow-limited-size"});
        }
    }
};

// Files below root (the extracted selection or the image listing): rel path -> size, -1 for
// folders.
using Listing = std::map<std::string, long long>;

// Keys start with a slash, as rel is empty at the top: an entry a in folder docs becomes /docs/a.
// list_image builds its keys in the same form, which lets verify_image look up one in the other.
void list_selection(const std::string &path, const std::string &rel, Listing &out,
                    std::vector<Finding> &findings) {
    std::vector<std::string> names;
    if (!entries_of(path, &names)) return;
    for (const std::string &n : names) {
        std::string p = path + "/" + n, r = rel + "/" + n;
        struct stat l, st;
        if (lstat(p.c_str(), &l) != 0) continue;
        if (S_ISDIR(l.st_mode)) {
            out[r] = -1;
            list_selection(p, r, out, findings);
        } else if (stat(p.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                // A link to a folder is recorded as a folder, and its contents are not listed.
                out[r] = -1;
            } else {
                // For a link this is the size of the file it points to, since stat followed it.
                out[r] = st.st_size;
            }
        } else {
            findings.push_back({true, r + ": its source is gone since the selection was saved"});
        }
    }
}

// Makes one shell word of s. Inside single quotes nothing but the quote itself is special, so each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// "isoinfo -R -l": "Directory listing of /dir/" headers, then one line per entry
// whose name follows "]  ".
Listing list_image(const std::string &image, bool *ok) {
    Listing out;
    *ok = false;
    FILE *p = popen(("isoinfo -R -l -i " + quoted(image) + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    std::string dir;
    char line[8192];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        // The prefix has 21 characters, so the folder starts at offset 21. Seeing one such header
        // is what sets *ok; without any, the caller treats the image as unreadable.
        if (s.compare(0, 21, "Directory listing of ") == 0) {
            dir = s.substr(21);
            *ok = true;
            continue;
        }
        size_t mark = s.find("]  ");
        if (mark == std::string::npos || s.size() < 10) continue;
        std::string name = s.substr(mark + 3);
        if (!name.empty() && name.back() == ' ') name.pop_back(); // isoinfo ends each name with one
        if (name == "." || name == "..") continue;
        long long size = 0;
        char mode[16] = {0};
        int links, uid, gid;
        // Reads the five leading columns: mode, links, owner, group and size. A line that does not
        // have them is no entry and is passed over. The width 15 leaves room for the terminator in
        // mode.
        if (sscanf(s.c_str(), "%15s %d %d %d %lld", mode, &links, &uid, &gid, &size) != 5) continue;
        std::string path = dir + name; // dir ends with "/"
        out[path] = mode[0] == 'd' ? -1 : size;
    }
    pclose(p);
    return out;
}

} // namespace

std::vector<Finding> check_staging_tree(const IsoImgInfo &info, const IsoImgConf &opt) {
    // The name limit is 103 units with long Joliet names and 64 without; UTF-8 validity is
    // reported only when the character set names UTF-8.
    Checker c{opt,
              {},
              opt.jolietLong[0] ? 103u : 64u,
              opt.allowLimitedSize[0] != 0,
              strstr(opt.jolietCharset, "UTF-8") != nullptr};
    std::string root = std::string(info.profilePath) + "/" + info.isoImgName;
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        c.out.push_back(
            {true, "the profile has no staging tree (restore it with: isoprofile revert)"});
        return c.out;
    }
    c.dir(root, "");
    return c.out;
}

// Compares names and sizes in both directions, not contents: what is selected must be in the image
// with the same size, and the image may hold nothing else.
std::vector<Finding> verify_image(const IsoImgInfo &info, const std::string &image) {
    std::vector<Finding> out;
    const std::string archive = isoprofile::files::files_of(info).archive();
    if (access(archive.c_str(), R_OK) != 0) {
        out.push_back({true, "the profile has no saved selection (" + archive + ")"});
        return out;
    }
    // mkdtemp writes the real name over the Xs, so this must be a writable array.
    char tmpl[] = "/tmp/isoprofile-verify.XXXXXX";
    if (!mkdtemp(tmpl)) {
        out.push_back({true, "cannot make a temporary folder"});
        return out;
    }
    const std::string tmp = tmpl;
    Listing selection;
    const bool extracted =
        std::system(("tar -xf " + quoted(archive) + " -C " + quoted(tmp)).c_str()) == 0;
    // Has to run before the folder is removed below. Links in the archive are followed to their
    // sources, so the sizes are those the sources have now.
    if (extracted) list_selection(tmp + "/" + info.isoImgName, "", selection, out);
    if (std::system(("rm -rf " + quoted(tmp)).c_str()) != 0) {
        // A temporary folder left behind is no finding about the image.
    }
    // Tested after the clean-up, so that a failed extraction leaves no folder behind either.
    if (!extracted) {
        out.push_back({true, "the saved selection cannot be read (" + archive + ")"});
        return out;
    }
    bool ok = false;
    Listing in_image = list_image(image, &ok);
    if (!ok) {
        out.push_back({true, "cannot read the image " + image});
        return out;
    }
    for (const auto &s : selection) {
        auto it = in_image.find(s.first);
        // Sizes are compared for files alone; folders carry -1, as their size in the image says
        // nothing about the selection.
        if (it == in_image.end())
            out.push_back({true, s.first + ": missing from the image"});
        else if (s.second >= 0 && it->second != s.second)
            out.push_back({true, s.first + ": " + std::to_string(it->second) +
                                     " bytes in the image, " + std::to_string(s.second) +
                                     " in the source"});
    }
    for (const auto &i : in_image)
        if (!selection.count(i.first))
            out.push_back({true, i.first + ": in the image but not selected"});
    return out;
}

} // namespace cli
