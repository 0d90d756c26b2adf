// SPDX-License-Identifier: MIT
#include "probe.hpp"
#include "image_view.hpp"
#include "in_threads.hpp"
#include "litter_rule.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "utf8.hpp"
#include "volumes.hpp"
#include "words.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace frontend {

namespace {

std::string parent_of(const std::string &p) {
    const size_t s = p.rfind('/');
    return s == std::string::npos ? "" : p.substr(0, s);
}

std::string base_of(const std::string &p) {
    const size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// Entry number i of the probe is an empty file modified at kFirstStamp + i
// seconds: every view records a file's time to the second (ISO 9660 and Joliet
// directory records, UDF file entries, Rock Ridge), so each entry can be told
// whose it is without a byte of data in the image.
constexpr long long kFirstStamp = 946684800; // 2000-01-01 00:00:00 UTC

// The staging tree's names under the folder dst: its real folders as folders,
// everything else (links are never followed) as an empty file stamped with its
// number, which is its place in paths. Both trees are walked by their folders'
// descriptors, a folder at a time by each of a few threads.
class Shadow {
  public:
    Shadow(const std::set<std::string> &without) : without_(without) {}
    ~Shadow() {
        for (const Folder &f : waiting_) {
            close(f.src);
            close(f.dst);
        }
    }
    Shadow(const Shadow &) = delete;
    Shadow &operator=(const Shadow &) = delete;

    // Takes src_fd and dst_fd.
    bool copy(int src_fd, int dst_fd, std::vector<std::string> &paths,
              std::set<std::string> &folders) {
        waiting_.push_back({src_fd, dst_fd, ""});
        const unsigned helpers = isoprofile::helper_threads(3);
        std::vector<Found> found(helpers + 1);
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < helpers; ++i) {
            try {
                threads.emplace_back([this, &found, i] { work(found[i + 1]); });
            } catch (const std::system_error &) {
                break; // fewer threads: the others do their share
            }
        }
        work(found[0]);
        for (std::thread &t : threads)
            t.join();
        if (failed_) return false;
        paths.assign(next_, std::string());
        for (Found &f : found) {
            for (auto &e : f.paths)
                paths[e.first] = std::move(e.second);
            folders.insert(f.folders.begin(), f.folders.end());
        }
        return true;
    }

  private:
    struct Folder {
        int src, dst;
        std::string rel;
    };
    struct Found {
        std::vector<std::pair<size_t, std::string>> paths;
        std::vector<std::string> folders;
    };

    void work(Found &found) {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            woken_.wait(lock, [&] { return failed_ || !waiting_.empty() || busy_ == 0; });
            if (failed_ || waiting_.empty()) break;
            const Folder f = waiting_.back();
            waiting_.pop_back();
            ++busy_;
            lock.unlock();
            std::vector<Folder> below;
            bool ok = false;
            try {
                ok = folder(f, found, below);
            } catch (...) {
            }
            lock.lock();
            waiting_.insert(waiting_.end(), below.begin(), below.end());
            --busy_;
            failed_ = failed_ || !ok;
            woken_.notify_all();
        }
    }

    // One folder's entries; its folders go to below. Takes f's descriptors.
    bool folder(const Folder &f, Found &found, std::vector<Folder> &below) {
        DIR *d = fdopendir(f.src);
        if (!d) {
            close(f.src);
            close(f.dst);
            return false;
        }
        bool ok = true;
        while (dirent *e = readdir(d)) {
            const char *n = e->d_name;
            if (!strcmp(n, ".") || !strcmp(n, "..") || without_.count(n)) continue;
            bool is_folder = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                is_folder = S_ISDIR(st.st_mode);
            }
            std::string r = f.rel.empty() ? n : f.rel + "/" + n;
            const size_t number = next_++;
            if (is_folder) {
                const int sub =
                    openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                int copy = -1;
                if (sub >= 0 && mkdirat(f.dst, n, 0700) == 0)
                    copy = openat(f.dst, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (copy < 0) {
                    if (sub >= 0) close(sub);
                    ok = false;
                } else {
                    below.push_back({sub, copy, r});
                    found.folders.push_back(r);
                }
            } else {
                const time_t stamp = static_cast<time_t>(kFirstStamp + number);
                const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
                ok = mknodat(f.dst, n, S_IFREG | 0600, 0) == 0 &&
                     utimensat(f.dst, n, times, AT_SYMLINK_NOFOLLOW) == 0;
            }
            found.paths.emplace_back(number, std::move(r));
            if (!ok) break;
        }
        closedir(d);
        close(f.dst);
        return ok;
    }

    const std::set<std::string> &without_;
    std::atomic<size_t> next_{0};
    std::mutex m_;
    std::condition_variable woken_;
    std::vector<Folder> waiting_;
    int busy_ = 0;
    bool failed_ = false;
};

// What is inside the folder dir_fd, by its descriptor; takes dir_fd.
void empty_folder(int dir_fd) {
    DIR *d = fdopendir(dir_fd);
    if (!d) {
        close(dir_fd);
        return;
    }
    while (dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (!strcmp(n, ".") || !strcmp(n, "..")) continue;
        if (e->d_type != DT_DIR && unlinkat(dirfd(d), n, 0) == 0) continue;
        const int sub = openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        empty_folder(sub);
        unlinkat(dirfd(d), n, AT_REMOVEDIR);
    }
    closedir(d);
}

// The names' copy dir and everything in it, a folder at a time by each of a few
// threads: first every file, then the folders from the deepest up. Nothing is
// followed, and folders waiting their turn are held by path, not open.
void remove_tree_in_threads(const std::string &dir) {
    const int root = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return;
    std::mutex m;
    std::condition_variable woken;
    std::vector<std::string> waiting = {"."};
    std::vector<std::pair<size_t, std::string>> folders; // (depth, path)
    int busy = 0;
    auto work = [&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            woken.wait(lock, [&] { return !waiting.empty() || busy == 0; });
            if (waiting.empty()) break;
            const std::string rel = std::move(waiting.back());
            waiting.pop_back();
            ++busy;
            lock.unlock();
            std::vector<std::string> below;
            try {
                const int fd =
                    openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
                if (!d && fd >= 0) close(fd);
                while (dirent *e = d ? readdir(d) : nullptr) {
                    const char *n = e->d_name;
                    if (!strcmp(n, ".") || !strcmp(n, "..")) continue;
                    if (e->d_type != DT_DIR && unlinkat(dirfd(d), n, 0) == 0) continue;
                    below.push_back(rel + "/" + n);
                }
                if (d) closedir(d);
            } catch (...) {
                // What is left is removed with the probe's folder, or by the next sweep.
            }
            lock.lock();
            for (std::string &b : below) {
                try {
                    folders.push_back(
                        {static_cast<size_t>(std::count(b.begin(), b.end(), '/')), b});
                    waiting.push_back(std::move(b));
                } catch (...) {
                }
            }
            --busy;
            woken.notify_all();
        }
    };
    const unsigned helpers = isoprofile::helper_threads(3);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &) {
            break; // fewer threads: the others do their share
        }
    }
    work();
    for (std::thread &t : threads)
        t.join();
    std::sort(folders.begin(), folders.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &f : folders)
        unlinkat(root, f.second.c_str(), AT_REMOVEDIR);
    close(root);
    rmdir(dir.c_str());
}

// The probe's folder and everything in it (names only: nothing is followed).
void remove_tree(const std::string &dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    empty_folder(fd);
    if (rmdir(dir.c_str()) != 0) {
        // A probe folder left behind holds only names; the next probe sweeps it.
    }
}

constexpr char kTmpProbePrefix[] = "isoprofile-probe.";

std::string no_room_text(const std::string &where) {
    return "no room for it on " + isoprofile::volume_of(where) + " (" +
           human_bytes(free_bytes(where)) + " free)";
}

// What killed checks, probes and restores left, by the rule of litter_rule.hpp: in
// the profile, and, of this user's, in /tmp.
void sweep_litter(const std::string &folder, const std::vector<const char *> &prefixes,
                  bool own_only) {
    DIR *d = opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> gone;
    const time_t now = time(nullptr);
    while (dirent *e = readdir(d)) {
        for (const char *prefix : prefixes) {
            struct stat st;
            const std::string name = e->d_name, p = folder + "/" + name;
            if (name.compare(0, strlen(prefix), prefix) != 0 || lstat(p.c_str(), &st) != 0 ||
                !S_ISDIR(st.st_mode) || (own_only && st.st_uid != geteuid()))
                continue;
            if (isoprofile::is_litter_now(p, name, prefix, st, now)) gone.push_back(p);
        }
    }
    closedir(d);
    for (const std::string &p : gone)
        remove_tree(p);
}

// In the profile; in /tmp only where the profile stands but cannot be written (a
// read-only volume, another user's profile): a profile gone meanwhile has no
// check to run, and a folder made in /tmp for it would only be left there.
// *no_room: the profile's volume has no room for another folder.
void private_folder(const IsoImgInfo &info, std::optional<isoprofile::PrivateFolder> &folder,
                    bool *no_room) {
    using namespace isoprofile::files;
    sweep_profile_litter(info);
    folder.emplace(info.profilePath, kProbePrefix);
    if (folder->made()) return;
    const int err = errno;
    folder.reset();
    *no_room = err == ENOSPC || err == EDQUOT;
    if (err != EACCES && err != EPERM && err != EROFS) return;
    sweep_litter("/tmp", {kTmpProbePrefix, kCheckPrefix}, true);
    folder.emplace("/tmp", kTmpProbePrefix);
    if (!folder->made()) folder.reset();
}

// Work done in a thread of its own until finish() (or the end of the scope), or
// right away where no thread can be had.
class Beside {
  public:
    explicit Beside(const std::function<void()> &work) {
        try {
            thread_ = std::thread([this, work] {
                try {
                    work();
                } catch (...) {
                    failed_ = std::current_exception();
                }
            });
        } catch (const std::system_error &) {
            work();
        }
    }
    ~Beside() {
        if (thread_.joinable()) thread_.join();
    }
    Beside(const Beside &) = delete;
    Beside &operator=(const Beside &) = delete;
    // Waits for the work; what it threw, thrown here.
    void finish() {
        if (thread_.joinable()) thread_.join();
        if (failed_) std::rethrow_exception(failed_);
    }

  private:
    std::thread thread_;
    std::exception_ptr failed_;
};

// One entry of a directory tree as the image's records hold it.
struct Record {
    std::string path; // "/a/b"
    long long size;   // -1 for folders
    uint32_t lba;
    long long when = -1; // modification time, seconds since 1970 UTC
};

// A broken-down time with its offset from UTC, as seconds since 1970 UTC.
long long utc_seconds(int year, int month, int day, int hour, int minute, int second,
                      int offset_minutes) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<long long>(timegm(&t)) - offset_minutes * 60ll;
}

// The Joliet (or else the plain ISO 9660) tree, read from the directory records
// themselves: a reader of libisofs makes repeated names unique, a disc reader
// meets them as written.
class Records {
  public:
    Records(const std::string &image, bool joliet) : f_(fopen(image.c_str(), "rb")) {
        if (!f_) return;
        for (uint32_t sector = 16; sector < 64; ++sector) {
            std::string vd = read(sector, 2048);
            if (vd.size() < 2048 || vd.compare(1, 5, "CD001") != 0) break;
            const unsigned char type = static_cast<unsigned char>(vd[0]);
            if (type == 255) break;
            const bool is_joliet = type == 2 && vd[88] == '%' && vd[89] == '/' &&
                                   (vd[90] == '@' || vd[90] == 'C' || vd[90] == 'E');
            if ((joliet && is_joliet) || (!joliet && type == 1)) {
                found_ = true;
                joliet_ = joliet;
                const std::string root = vd.substr(156, 34);
                walk(le32(root, 2), le32(root, 10), "", 0);
                break;
            }
        }
    }
    ~Records() {
        if (f_) fclose(f_);
    }
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    bool found() const { return found_; }
    const std::vector<Record> &records() const { return records_; }

  private:
    static uint32_t le32(const std::string &b, size_t at) {
        return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
               static_cast<unsigned char>(b[at + 2]) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
    }
    std::string read(uint32_t sector, size_t n) {
        std::string out(n, '\0');
        const ssize_t got = pread(fileno(f_), &out[0], n, static_cast<off_t>(sector) * 2048);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }
    std::string name_of(const std::string &raw) const {
        std::string out;
        if (joliet_) {
            out = isoprofile::utf16be_to_utf8(reinterpret_cast<const unsigned char *>(raw.data()),
                                              raw.size());
        } else {
            out = raw;
        }
        const size_t version = out.rfind(';');
        if (version != std::string::npos) out.erase(version);
        if (!joliet_ && !out.empty() && out.back() == '.') out.pop_back();
        return out;
    }
    void walk(uint32_t lba, uint32_t bytes, const std::string &rel, int depth) {
        if (depth > 64 || bytes > (64u << 20) || !seen_.insert(lba).second) return;
        const std::string dir = read(lba, bytes);
        for (size_t at = 0; at < dir.size();) {
            const unsigned char len = static_cast<unsigned char>(dir[at]);
            if (len == 0) { // records do not cross a sector
                at = (at / 2048 + 1) * 2048;
                continue;
            }
            if (at + len > dir.size() || len < 34) break;
            const std::string r = dir.substr(at, len);
            at += len;
            const unsigned char name_len = static_cast<unsigned char>(r[32]);
            if (33u + name_len > r.size()) continue;
            const std::string raw = r.substr(33, name_len);
            if (name_len == 1 && (raw[0] == 0 || raw[0] == 1)) continue; // "." and ".."
            const bool folder = (r[25] & 2) != 0;
            const std::string path = rel + "/" + name_of(raw);
            // Recording date: years since 1900, month, day, hour, minute, second,
            // then the offset from UTC in quarters of an hour.
            const auto b = [&](size_t at) { return static_cast<unsigned char>(r[at]); };
            const long long when = utc_seconds(1900 + b(18), b(19), b(20), b(21), b(22), b(23),
                                               static_cast<signed char>(r[24]) * 15);
            records_.push_back(
                {path, folder ? -1 : static_cast<long long>(le32(r, 10)), le32(r, 2), when});
            if (folder) walk(le32(r, 2), le32(r, 10), path, depth + 1);
        }
    }
    FILE *f_;
    bool found_ = false, joliet_ = false;
    std::vector<Record> records_;
    std::set<uint32_t> seen_;
};

// The UDF tree genisoimage writes (UDF 1.02: one partition, short allocation
// descriptors or the data in the file entry), read from its descriptors.
class UdfRecords {
  public:
    explicit UdfRecords(const std::string &image) : f_(fopen(image.c_str(), "rb")) {
        if (!f_) return;
        const std::string anchor = read(256, 2048);
        if (tag(anchor) != 2) return;
        const uint32_t vds_bytes = le32(anchor, 16), vds = le32(anchor, 20);
        uint32_t fsd = 0;
        bool partition = false, volume = false;
        for (uint32_t i = 0; i < vds_bytes / 2048 && i < 64; ++i) {
            const std::string d = read(vds + i, 2048);
            if (d.size() < 2048) return;
            if (tag(d) == 5) {
                start_ = le32(d, 188);
                partition = true;
            } else if (tag(d) == 6) {
                if (le32(d, 212) != 2048) return;
                fsd = le32(d, 252);
                volume = true;
            } else if (tag(d) == 8) {
                break;
            }
        }
        if (!partition || !volume) return;
        const std::string set = read(start_ + fsd, 2048);
        if (tag(set) != 256) return;
        found_ = true;
        walk(le32(set, 404), "", 0);
    }
    ~UdfRecords() {
        if (f_) fclose(f_);
    }
    UdfRecords(const UdfRecords &) = delete;
    UdfRecords &operator=(const UdfRecords &) = delete;
    bool found() const { return found_; }
    const std::vector<Record> &records() const { return records_; }

  private:
    static uint32_t le32(const std::string &b, size_t at) {
        if (at + 4 > b.size()) return 0;
        return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
               static_cast<unsigned char>(b[at + 2]) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
    }
    static unsigned tag(const std::string &b) {
        return b.size() < 2 ? 0
                            : static_cast<unsigned char>(b[0]) |
                                  static_cast<unsigned>(static_cast<unsigned char>(b[1])) << 8;
    }
    std::string read(uint32_t sector, size_t n) {
        std::string out(n, '\0');
        const ssize_t got = pread(fileno(f_), &out[0], n, static_cast<off_t>(sector) * 2048);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }
    // A file entry's data: the sector it starts at, or (sector 0) the data held in
    // the entry itself; and its length.
    bool data_of(uint32_t block, uint32_t *sector, std::string *inside, uint64_t *length,
                 long long *when = nullptr) {
        const std::string e = read(start_ + block, 2048);
        if (tag(e) != 261 || e.size() < 176) return false;
        *length = le32(e, 56) | static_cast<uint64_t>(le32(e, 60)) << 32;
        if (when) {
            // Modification time: type and offset from UTC in minutes (12 bits,
            // signed; -2047 none), year, month, day, hour, minute, second.
            const unsigned zone = (static_cast<unsigned char>(e[84]) |
                                   static_cast<unsigned>(static_cast<unsigned char>(e[85])) << 8) &
                                  0xFFF;
            const int offset =
                zone >= 0x800 ? static_cast<int>(zone) - 0x1000 : static_cast<int>(zone);
            const int year = static_cast<int16_t>(static_cast<unsigned char>(e[86]) |
                                                  static_cast<unsigned char>(e[87]) << 8);
            const auto b = [&](size_t at) { return static_cast<unsigned char>(e[at]); };
            *when =
                utc_seconds(year, b(88), b(89), b(90), b(91), b(92), offset == -2047 ? 0 : offset);
        }
        const uint32_t ea = le32(e, 168), ad = le32(e, 172);
        if (176ull + ea + ad > e.size()) return false;
        const unsigned kind = static_cast<unsigned char>(e[34]) & 7;
        if (kind == 3) {
            *inside = e.substr(176 + ea, ad);
            *sector = 0;
            return true;
        }
        if (kind == 0 && ad == 0 && *length == 0) { // an empty file: no extent at all
            *sector = 0;
            return true;
        }
        if (kind != 0 || ad < 8) return false;
        *sector = start_ + le32(e, 176 + ea + 4);
        return true;
    }
    // OSTA compressed Unicode: 8 bits or 16 bits a character, after the first byte.
    static std::string name_of(const std::string &fi) {
        std::string out;
        if (fi.empty()) return out;
        const bool wide = static_cast<unsigned char>(fi[0]) == 16;
        for (size_t i = 1; i < fi.size(); i += wide ? 2 : 1) {
            uint32_t c = static_cast<unsigned char>(fi[i]);
            if (wide) c = i + 1 < fi.size() ? c << 8 | static_cast<unsigned char>(fi[i + 1]) : c;
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | c >> 6);
                out += static_cast<char>(0x80 | (c & 63));
            } else {
                out += static_cast<char>(0xE0 | c >> 12);
                out += static_cast<char>(0x80 | (c >> 6 & 63));
                out += static_cast<char>(0x80 | (c & 63));
            }
        }
        return out;
    }
    void walk(uint32_t block, const std::string &rel, int depth) {
        uint32_t sector = 0;
        std::string dir;
        uint64_t length = 0;
        if (depth > 64 || !seen_.insert(block).second || !data_of(block, &sector, &dir, &length) ||
            length > (64u << 20))
            return;
        if (sector) dir = read(sector, static_cast<size_t>(length));
        for (size_t at = 0; at + 38 <= dir.size();) {
            if (tag(dir.substr(at, 2)) != 257) break;
            const unsigned characteristics = static_cast<unsigned char>(dir[at + 18]);
            const size_t fi_len = static_cast<unsigned char>(dir[at + 19]);
            const uint32_t child = le32(dir, at + 24);
            const size_t iu_len = static_cast<unsigned char>(dir[at + 36]) |
                                  static_cast<size_t>(static_cast<unsigned char>(dir[at + 37]))
                                      << 8;
            if (at + 38 + iu_len + fi_len > dir.size()) break;
            const std::string name = name_of(dir.substr(at + 38 + iu_len, fi_len));
            at += (38 + iu_len + fi_len + 3) / 4 * 4;
            if (characteristics & 8) continue; // the parent
            const std::string path = rel + "/" + name;
            if (characteristics & 2) {
                records_.push_back({path, -1, 0});
                walk(child, path, depth + 1);
                continue;
            }
            uint32_t at_sector = 0;
            std::string inside;
            uint64_t size = 0;
            long long when = -1;
            if (!data_of(child, &at_sector, &inside, &size, &when)) continue;
            records_.push_back({path, static_cast<long long>(size), at_sector, when});
        }
    }
    FILE *f_;
    bool found_ = false;
    uint32_t start_ = 0;
    std::vector<Record> records_;
    std::set<uint32_t> seen_;
};

// Fills one view's names: files by the number their time holds, folders by the files
// below them, and an empty folder by being the only one left in its parent.
enum class Which { RockRidge, Joliet, Iso9660, Udf };

struct Entry {
    const std::string *path; // the view's own record, which outlives the reading
    bool folder;
};

// The probe's entries by number: their paths, their slots in Probe::names, and
// whether each is a folder.
struct Numbered {
    const std::vector<std::string> &paths;
    std::vector<ViewNames *> names;
    std::vector<bool> folder;
};

void read_view(const std::vector<Entry> &nodes, const std::function<long long(size_t)> &when,
               Which view, const Numbered &numbered, const std::set<std::string> &folders,
               Probe &p) {
    const std::vector<std::string> &paths = numbered.paths;
    auto slot = [view](ViewNames &v) -> std::optional<std::string> & {
        return view == Which::RockRidge ? v.rock_ridge
               : view == Which::Joliet  ? v.joliet
               : view == Which::Udf     ? v.udf
                                        : v.iso9660;
    };
    auto known = [view](ViewNames &v) -> bool & {
        return view == Which::RockRidge ? v.known_rock_ridge
               : view == Which::Joliet  ? v.known_joliet
               : view == Which::Udf     ? v.known_udf
                                        : v.known_iso9660;
    };
    // Every path has its entry already: only looked up, never added, so that the
    // views can be read side by side.
    auto names_of = [&p](const std::string &path) -> ViewNames & {
        return p.names.find(path)->second;
    };
    for (size_t i = 0; i < paths.size(); ++i)
        if (!numbered.folder[i]) known(*numbered.names[i]) = true; // a file not found is lost
    std::map<std::string, std::string> image_to_sel; // image folder -> selection folder
    std::set<std::string> paired;                    // selection folders matched
    image_to_sel[""] = "";
    paired.insert("");
    for (size_t k = 0; k < nodes.size(); ++k) {
        const Entry &n = nodes[k];
        if (n.folder) continue;
        const long long i = when(k) - kFirstStamp;
        if (i < 0 || static_cast<unsigned long long>(i) >= paths.size()) continue;
        const std::string &sel = paths[static_cast<size_t>(i)];
        slot(*numbered.names[static_cast<size_t>(i)]) = base_of(*n.path);
        std::string vdir = parent_of(*n.path), sdir = parent_of(sel);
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
        std::map<std::string, std::vector<std::string>> image_left, sel_left;
        for (const Entry &n : nodes)
            if (n.folder && !image_to_sel.count(*n.path) && image_to_sel.count(parent_of(*n.path)))
                image_left[image_to_sel[parent_of(*n.path)]].push_back(*n.path);
        for (const std::string &f : folders)
            if (!paired.count(f) && paired.count(parent_of(f))) sel_left[parent_of(f)].push_back(f);
        for (const auto &s : sel_left) {
            auto it = image_left.find(s.first);
            if (s.second.size() != 1 || it == image_left.end() || it->second.size() != 1) continue;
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

} // namespace

void sweep_profile_litter(const IsoImgInfo &info) {
    using namespace isoprofile::files;
    sweep_litter(info.profilePath, {kProbePrefix, kCheckPrefix, kRestorePrefix}, false);
    // A build's unfinished image once it no longer runs. A profile that reads
    // "building" is polled: the library settles a build whose job is gone, and
    // sweeps its image.
    struct stat st;
    if (lstat(files_of(info).work_image().c_str(), &st) != 0) return;
    if (LIB_Get_Create_ISO_Img_Status(&info) == ISOPROFILE_STATUS_CREATING) {
        int percentage = 0;
        LIB_Get_Iso_Image_Percentage(&info, &percentage);
    } else {
        isoprofile::remove_partial_image(files_of(info));
    }
}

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
    if (!p.ran || it == p.names.end()) return d;
    const ViewNames &v = it->second;
    const std::string name = base_of(path);
    auto add = [&](bool has, bool known, const std::optional<std::string> &shown,
                   const char *view) {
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

Probe probe_views(const IsoImgInfo &info) {
    Probe p;
    char *opts = LIB_Get_Iso_Image_Option(&info, ISOPROFILE_OPTIONS_BUILD, nullptr);
    const std::string options = opts ? opts : "";
    free(opts);
    if (options.empty()) {
        p.not_run = "the profile's options cannot be read";
        return p;
    }
    const std::string root = isoprofile::files::files_of(info).staging_tree();
    std::optional<isoprofile::PrivateFolder> folder;
    private_folder(info, folder, &p.no_room);
    if (!folder) {
        p.not_run = p.no_room ? no_room_text(info.profilePath)
                              : "no folder could be made for it, in the profile or in /tmp";
        return p;
    }
    const std::string dir = folder->path();
    const std::string tree = dir + "/t", image = dir + "/probe.iso";
    std::vector<std::string> paths;
    std::set<std::string> folders, without;
    Numbered numbered{paths, {}, {}};
    for (int round = 0;; ++round) {
        paths.clear();
        folders.clear();
        p.refused.clear();
        remove_tree(tree);
        const int src = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int dst = mkdir(tree.c_str(), 0700) == 0
                            ? open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                            : -1;
        if (src < 0 || dst < 0 || !Shadow(without).copy(src, dst, paths, folders)) {
            if (src >= 0 && dst < 0) close(src);
            if (dst >= 0 && src < 0) close(dst);
            // Seen before the copy goes, which gives its room back.
            p.no_room = volume_full(dir);
            p.not_run =
                p.no_room ? no_room_text(dir) : "the selection's names could not be copied for it";
            remove_tree(dir);
            return p;
        }
        // From inside the probe's folder: genisoimage looks up every name by its
        // path, and short paths are quicker to look up.
        char *in = shell_string_encode(dir.c_str());
        const std::string cmd = std::string("cd ") + (in ? in : "/nonexistent") +
                                " && genisoimage " + options + "probe.iso t 2>&1";
        free(in);
        int rc = -1;
        bool new_name = false;
        // Every entry's slot in the names, made while genisoimage runs: the views
        // are then read side by side, each writing its own fields of entries that
        // all exist beforehand.
        Beside slots([&] {
            p.names.clear();
            numbered.names.assign(paths.size(), nullptr);
            numbered.folder.assign(paths.size(), false);
            for (size_t i = 0; i < paths.size(); ++i) {
                numbered.names[i] = &p.names[paths[i]];
                numbered.folder[i] = folders.count(paths[i]) != 0;
            }
        });
        if (FILE *pipe = popen(cmd.c_str(), "r")) {
            char line[4096];
            while (fgets(line, sizeof line, pipe)) {
                std::string l(line);
                while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                    l.pop_back();
                if (l.find(strerror(ENOSPC)) != std::string::npos ||
                    l.find(strerror(EDQUOT)) != std::string::npos)
                    p.no_room = true;
                if (l.find("genisoimage:") != std::string::npos ||
                    l.find("Incorrectly encoded") != std::string::npos ||
                    l.find("Aborting") != std::string::npos)
                    p.refused.push_back(l);
                const std::string mark = "Incorrectly encoded string (";
                const size_t at = l.find(mark), end = l.rfind(") encountered");
                if (at != std::string::npos && end != std::string::npos && end > at) {
                    const std::string name = l.substr(at + mark.size(), end - at - mark.size());
                    if (without.insert(name).second) {
                        p.refused_names.push_back(name);
                        new_name = true;
                    }
                }
            }
            rc = pclose(pipe);
        }
        slots.finish();
        if (rc == 0) break;
        if (p.no_room || !new_name || round >= 8) {
            if (p.refused.empty()) p.refused.push_back("genisoimage failed and said nothing");
            if (p.no_room) p.not_run = no_room_text(dir);
            p.names.clear();
            remove_tree(dir);
            return p;
        }
    }
    p.refused.clear();
    // The views are read in threads of their own; the names' copy goes meanwhile.
    bool rr_unreadable = false, iso_unreadable = false;
    auto rock_ridge = [&] {
        // Rock Ridge through libisofs.
        if (!ImageView::reads_contents() || !ImageView::unavailable().empty()) return;
        ImageView iv(image, View::RockRidge);
        if (!iv.readable()) rr_unreadable = true;
        if (iv.present()) {
            std::vector<Entry> nodes;
            for (const ImageView::Node &n : iv.nodes())
                nodes.push_back({&n.path, n.size == -1});
            p.rock_ridge = true;
            read_view(
                nodes, [&](size_t k) { return iv.mtime(iv.nodes()[k]); }, Which::RockRidge,
                numbered, folders, p);
        }
    };
    auto udf = [&] {
        UdfRecords rec(image);
        if (rec.found()) {
            p.udf = true;
            std::vector<Entry> nodes;
            for (const Record &r : rec.records())
                nodes.push_back({&r.path, r.size == -1});
            read_view(
                nodes, [&](size_t k) { return rec.records()[k].when; }, Which::Udf, numbered,
                folders, p);
        }
    };
    auto records = [&] {
        for (bool joliet : {true, false}) {
            Records rec(image, joliet);
            if (!rec.found()) {
                if (!joliet) iso_unreadable = true;
                continue;
            }
            if (joliet) p.joliet = true;
            std::vector<Entry> nodes;
            for (const Record &r : rec.records())
                nodes.push_back({&r.path, r.size == -1});
            read_view(
                nodes, [&](size_t k) { return rec.records()[k].when; },
                joliet ? Which::Joliet : Which::Iso9660, numbered, folders, p);
        }
    };
    {
        Beside copy_gone([&] { remove_tree_in_threads(tree); });
        Beside rr(rock_ridge), other(udf);
        records();
        rr.finish();
        other.finish();
        copy_gone.finish();
    }
    if (rr_unreadable || iso_unreadable) p.not_run = "the probe image could not be read";
    p.ran = p.not_run.empty();
    struct stat st;
    if (p.ran && p.refused_names.empty() && stat(image.c_str(), &st) == 0)
        p.sectors = static_cast<uint64_t>(st.st_size) / 2048;
    remove_tree(dir);
    return p;
}

} // namespace frontend
