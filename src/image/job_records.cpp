// SPDX-License-Identifier: MIT
// The job helper's steps around genisoimage that read the build list: the
// checksum pass before it, the check of the sources after it, and keeping the
// snapshot as the record of the image once it is placed.
#include "job_records.hpp"

#include "../shared/build_list.hpp"
#include "../shared/in_threads.hpp"
#include "../shared/profile_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <ftw.h>
#include <mutex>
#include <nettle/sha2.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace isoprofile {
namespace {

int fail(const std::string &what, int err = 0) {
    fprintf(stderr, "isoprofile-job: %s%s%s\n", what.c_str(), err ? ": " : "",
            err ? strerror(err) : "");
    return 1;
}

bool read_list(const char *path, std::vector<BuildListEntry> &out) {
    FILE *in = fopen(path, "re");
    if (!in) return false;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool ok = true;
    while ((n = getline(&line, &cap, in)) > 0) {
        std::string text(line, static_cast<size_t>(n));
        if (text.back() == '\n') text.pop_back();
        BuildListEntry e;
        if (!parse_build_list_line(text, &e)) ok = false;
        out.push_back(std::move(e));
    }
    free(line);
    ok = ok && !ferror(in);
    fclose(in);
    return ok;
}

// Why a source is not the file the list names, in the user's words.
std::string not_as_listed(const BuildListEntry &e, const struct stat *st) {
    std::string why;
    if (!st)
        why = "is gone or was replaced by a link";
    else if (!S_ISREG(st->st_mode))
        why = "was replaced by something that is not a file";
    else if (static_cast<uint64_t>(st->st_dev) != e.device ||
             static_cast<uint64_t>(st->st_ino) != e.inode)
        why = "was replaced by another file";
    else
        why = "was written to";
    return e.path + ": its source " + e.source + " " + why + " after the build started";
}

// A line as genisoimage writes its progress, so that a poll reads its percentage;
// the words at its end tell the front ends which pass it is.
void progress_line(uint64_t done, uint64_t total, time_t started) {
    const double share = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    const time_t now = time(nullptr);
    const time_t end =
        share > 0 ? started + static_cast<time_t>(static_cast<double>(now - started) / share) : now;
    char when[64];
    if (!ctime_r(&end, when)) when[0] = '\0';
    when[strcspn(when, "\n")] = '\0';
    printf("%6.2f%% done, estimate finish %s %s\n", share * 100.0, when, kChecksumPassWords);
    fflush(stdout);
}

const char kHex[] = "0123456789abcdef";

// Threads for the passes over metadata after genisoimage: a few are enough, and
// on a busy machine more wait for a processor instead of working.
constexpr size_t kMostThreads = 4;

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

// The previous record of a build (a tree of folders and links as large as the
// selection) removed while the job's end waits for it: its folders listed first,
// their entries removed on a few threads, then the folders, deepest first. What
// that leaves (a tree changed meanwhile) goes one entry after another.
void remove_record(const std::string &top) {
    struct Folder {
        std::string path;
        std::vector<std::string> names; // the entries that are not folders
    };
    std::vector<Folder> folders{{top, {}}};
    for (size_t i = 0; i < folders.size(); ++i) {
        DIR *d = opendir(folders[i].path.c_str());
        if (!d) continue;
        while (struct dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            struct stat st;
            const bool folder = e->d_type == DT_DIR ||
                                (e->d_type == DT_UNKNOWN &&
                                 fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISDIR(st.st_mode));
            if (folder)
                folders.push_back({folders[i].path + "/" + e->d_name, {}});
            else
                folders[i].names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    try {
        const size_t threads = std::min(folders.size(), kMostThreads);
        for_each_in_threads(threads, [&](size_t k) {
            for (size_t i = k; i < folders.size(); i += threads) {
                const int fd =
                    open(folders[i].path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) continue;
                for (const std::string &name : folders[i].names)
                    unlinkat(fd, name.c_str(), 0);
                close(fd);
            }
        });
    } catch (...) {
        // Left to the removal below.
    }
    for (size_t i = folders.size(); i-- > 0;)
        rmdir(folders[i].path.c_str());
    struct stat st;
    if (lstat(top.c_str(), &st) == 0) nftw(top.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

int hash_build_list(const char *list_path, const char *tree) {
    std::vector<BuildListEntry> list;
    if (!read_list(list_path, list)) return fail(std::string("cannot read ") + list_path, errno);
    std::sort(list.begin(), list.end(),
              [](const BuildListEntry &a, const BuildListEntry &b) { return a.path < b.path; });
    uint64_t total = 0, done = 0;
    for (const BuildListEntry &e : list)
        total += e.size;
    const std::string out_path = std::string(tree) + "/" + files::kChecksumListName;
    const time_t started = time(nullptr);
    time_t shown = 0;
    std::mutex progress;
    // Several files at once; the list keeps the build list's order. A failure
    // is the one of the first file that fails, as one after another.
    struct Refused {
        std::string what;
        int err;
    };
    std::vector<std::string> hexes(list.size());
    try {
        for_each_in_threads(list.size(), [&](size_t i) {
            const BuildListEntry &e = list[i];
            // The file itself, never a link or a fifo put in its place since the
            // launch; what is read must be the file the list names.
            const int fd =
                open(e.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat st;
            if (fd < 0) throw Refused{not_as_listed(e, nullptr), 0};
            if (fstat(fd, &st) != 0 || !same_identity(e, st)) {
                close(fd);
                throw Refused{not_as_listed(e, &st), 0};
            }
            std::vector<unsigned char> buf(256 << 10);
            struct sha256_ctx ctx;
            sha256_init(&ctx);
            ssize_t n;
            while ((n = read(fd, buf.data(), buf.size())) != 0) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    const int err = errno;
                    close(fd);
                    throw Refused{"cannot read " + e.source + " for its checksum", err};
                }
                sha256_update(&ctx, static_cast<size_t>(n), buf.data());
                std::lock_guard<std::mutex> lock(progress);
                done += static_cast<uint64_t>(n);
                const time_t now = time(nullptr);
                if (now != shown) {
                    shown = now;
                    progress_line(done, total, started);
                }
            }
            const bool same = fstat(fd, &st) == 0 && same_identity(e, st);
            close(fd);
            if (!same) throw Refused{not_as_listed(e, &st), 0};
            unsigned char digest[SHA256_DIGEST_SIZE];
            sha256_digest(&ctx, sizeof digest, digest);
            for (unsigned char c : digest) {
                hexes[i] += kHex[c >> 4];
                hexes[i] += kHex[c & 15];
            }
        });
    } catch (const Refused &r) {
        return fail(r.what, r.err);
    }
    std::string sums;
    for (size_t i = 0; i < list.size(); ++i)
        sums += sums_line(hexes[i], list[i].path);
    progress_line(total, total, started);
    const int fd =
        open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(errno == EEXIST
                        ? std::string("the selection holds ") + files::kChecksumListName +
                              " at its root, the name of the checksum list"
                        : "cannot write " + out_path,
                    errno == EEXIST ? 0 : errno);
    size_t written = 0;
    while (written < sums.size()) {
        const ssize_t w = write(fd, sums.data() + written, sums.size() - written);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        written += static_cast<size_t>(w);
    }
    const int err = errno;
    if (close(fd) != 0 || written != sums.size()) return fail("cannot write " + out_path, err);
    return 0;
}

int recheck_build_list(const char *list_path) {
    std::vector<BuildListEntry> list;
    if (!read_list(list_path, list)) return fail(std::string("cannot read ") + list_path, errno);
    // Each source looked at once, on a few threads, a slice of the list each; the
    // changed ones are said in the list's order.
    enum : unsigned char { kSame, kGone, kOther };
    std::vector<unsigned char> found(list.size(), kSame);
    std::vector<struct stat> seen(list.size());
    const size_t slice = std::max<size_t>(512, (list.size() + kMostThreads - 1) / kMostThreads);
    try {
        for_each_in_threads((list.size() + slice - 1) / slice, [&](size_t k) {
            const size_t end = std::min(list.size(), (k + 1) * slice);
            for (size_t i = k * slice; i < end; ++i) {
                if (lstat(list[i].source.c_str(), &seen[i]) != 0)
                    found[i] = kGone;
                else if (!same_identity(list[i], seen[i]))
                    found[i] = kOther;
            }
        });
    } catch (const std::exception &) {
        return fail("cannot check the sources after the build", 0);
    }
    size_t changed = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (found[i] == kSame) continue;
        if (++changed <= 10) fail(not_as_listed(list[i], found[i] == kOther ? &seen[i] : nullptr));
    }
    if (changed > 10) fail("and " + std::to_string(changed - 10) + " more sources changed");
    return changed ? 1 : 0;
}

int keep_snapshot(const char *name) {
    const std::string snapshot = std::string("./") + name;
    const std::string kept = std::string("../") + name + files::kBuiltSuffix;
    const std::string kept_list = std::string("../") + name + files::kBuiltListSuffix;
    // The previous record is moved aside first (onto an empty folder of a leftover
    // name, which the next sweep removes if this step is cut short).
    std::string aside = std::string("../") + files::kSnapshotTemplate;
    if (!mkdtemp(&aside[0])) return fail("cannot keep the record of the build", errno);
    struct stat st;
    const bool had = lstat(kept.c_str(), &st) == 0;
    if (!had) {
        rmdir(aside.c_str());
    } else if (rename(kept.c_str(), aside.c_str()) != 0) {
        const int err = errno;
        rmdir(aside.c_str());
        return fail("cannot replace " + kept, err);
    }
    if (rename(snapshot.c_str(), kept.c_str()) != 0) {
        const int err = errno;
        if (had) rename(aside.c_str(), kept.c_str());
        return fail("cannot keep the record of the build in " + kept, err);
    }
    if (rename(files::kBuildList, kept_list.c_str()) != 0)
        return fail("cannot keep the list of the build in " + kept_list, errno);
    if (!had) return 0;
    remove_record(aside);
    return 0;
}

} // namespace isoprofile
