// SPDX-License-Identifier: MIT
#include "profile_ref.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/utf8.hpp"

namespace cli {

// The profile is copied into the return value before cat's destructor frees the list it came from.
IsoImgInfo find_profile(const std::string &ref) {
    Catalogue cat;
    return cat[cat.find(ref)];
}

// Goes through the whole list instead of stopping at the first match, so that a reference fitting
// several profiles is refused, not guessed: "12" may be one profile's id and another's display
// name. A profile matching in several ways is still one hit. One trailing slash is ignored after a
// directory, but a lone "/" is left as it is.
int Catalogue::find(const std::string &ref) const {
    std::vector<int> hits;
    for (int i = 0; i < count_; ++i) {
        const IsoImgInfo &p = *items_[i];
        if (ref == p.displayName || ref == p.isoImgName || ref == p.profilePath ||
            ref == std::to_string(p.profileId) ||
            (ref.size() > 1 && ref.back() == '/' && ref.substr(0, ref.size() - 1) == p.profilePath))
            hits.push_back(i);
    }
    if (hits.empty())
        throw Failure{kNoSuchProfile,
                      "no profile named \"" + ref + "\" (see: " + step(Step::List) + ")"};
    if (hits.size() > 1) {
        std::string all;
        for (int i : hits)
            all += std::string("\n  ") + std::to_string(items_[i]->profileId) + "  " +
                   items_[i]->displayName + "  " + items_[i]->profilePath;
        throw Failure{kAmbiguous, "\"" + ref + "\" names " + std::to_string(hits.size()) +
                                      " profiles; give one's id or directory:" + all};
    }
    return hits[0];
}

namespace {
bool g_page_words = false;
} // namespace

void use_page_words() {
    g_page_words = true;
}

// The id is added to the revert and check commands only, as in "isoprofile revert 7"; the page's
// words and the other steps ignore info.
std::string step(Step s, const IsoImgInfo *info) {
    const std::string id = info ? " " + std::to_string(info->profileId) : "";
    switch (s) {
    case Step::Revert:
        return g_page_words ? "\u201cRevert to saved\u201d" : "isoprofile revert" + id;
    case Step::Check:
        return g_page_words ? "\u201cCheck\u201d" : "isoprofile check" + id;
    case Step::AddReplace:
        return g_page_words ? "add it again with \u201cReplace what was added before\u201d ticked"
                            : "isoprofile add --replace";
    case Step::List:
        return g_page_words ? "the list of profiles" : "isoprofile list";
    case Step::CreateHelp:
        return g_page_words ? "the options of a new profile" : "isoprofile create --help";
    }
    return "";
}

// When the configuration cannot be read, ok stays false and the other fields are not to be relied
// on.
Options read_options(const IsoImgInfo &info) {
    Options o;
    IsoImgConf *pc = &o.conf;
    if (LIB_Get_Iso_image_Conf(&pc, &info) < 0) return o;
    o.ok = true;
    if (o.conf.pIsoImgFilePath) o.destination = o.conf.pIsoImgFilePath;
    // The path now lives in destination. The pointer is cleared after the free because Options is
    // copied as a plain struct, and a copy would otherwise carry a dangling pointer.
    free(o.conf.pIsoImgFilePath);
    o.conf.pIsoImgFilePath = nullptr;
    return o;
}

std::string status_word(int status) {
    switch (status) {
    case ISOPROFILE_STATUS_NEW:
        return "new";
    case ISOPROFILE_STATUS_CREATING:
        return "building";
    case ISOPROFILE_STATUS_BUILT:
        return "built";
    case ISOPROFILE_STATUS_NO_IMAGE:
        return "no image";
    default:
        // A negative status stands for a profile that could not be read; an unknown one is shown
        // by its number.
        return status < 0 ? "unreadable" : "status " + std::to_string(status);
    }
}

std::string size_class_word(int size_class) {
    switch (size_class) {
    case ISOPROFILE_SIZE_CD:
        return "cd";
    case ISOPROFILE_SIZE_DVD:
        return "dvd";
    case ISOPROFILE_SIZE_DVD_DL:
        return "dvd-dl";
    default:
        return "dvd";
    }
}

// The unit is chosen from the exact byte count, before rounding: 681574400 gives "650.0 MiB", one
// byte less than a GiB gives "1024.0 MiB", and 500 bytes give "0 KiB".
std::string human_bytes(uint64_t bytes) {
    char buf[64];
    const double b = static_cast<double>(bytes);
    if (bytes >= (1ull << 30))
        snprintf(buf, sizeof buf, "%.1f GiB", b / (1ull << 30));
    else if (bytes >= (1ull << 20))
        snprintf(buf, sizeof buf, "%.1f MiB", b / (1ull << 20));
    else
        snprintf(buf, sizeof buf, "%.0f KiB", b / 1024);
    return buf;
}

uint64_t free_bytes(const std::string &path) {
    struct statvfs v;
    if (statvfs(path.c_str(), &v) != 0) return 0;
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

uint64_t free_kib(const std::string &path) {
    return free_bytes(path) / 1024;
}

namespace {
const std::string &start_dir() {
    // Set once, by the first relative path resolved; a later change of directory does not alter
    // it. Falls back to "/" when getcwd fails.
    static const std::string dir = [] {
        char buf[4096];
        return std::string(getcwd(buf, sizeof buf) ? buf : "/");
    }();
    return dir;
}
} // namespace

std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    return start_dir() + (start_dir() == "/" ? "" : "/") + path;
}

bool valid_utf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const size_t len = isoprofile::utf8_sequence_length(static_cast<unsigned char>(text[i]));
        // Length 0 means no valid first byte, and would also keep the loop from advancing. The
        // second test refuses a sequence cut off by the end, so the loop below stays inside the
        // text: a two-byte lead at index 2 of 3 bytes needs 4.
        if (len == 0 || i + len > text.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if (!isoprofile::utf8_continuation(static_cast<unsigned char>(text[i + k])))
                return false;
        i += len;
    }
    return true;
}

Output &output() {
    static Output o;
    return o;
}

namespace {
FILE *g_error_stream = nullptr;
} // namespace

FILE *error_stream() {
    return g_error_stream ? g_error_stream : stderr;
}

void warn(const std::string &text) {
    if (!output().quiet) fprintf(error_stream(), "isoprofile: warning: %s\n", text.c_str());
}

void silence_library_messages() {
    fflush(stderr);
    // The copy is numbered 3 or higher, clear of the standard streams, and closes on exec, so that
    // child processes do not get the original error stream.
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0) return;
    g_error_stream = fdopen(saved, "w");
    // As the standard error was: every message out at once, also to a file.
    if (g_error_stream) setvbuf(g_error_stream, nullptr, _IONBF, 0);
    // dup2 does not pass on the close-on-exec flag, so children inherit /dev/null as their
    // standard error.
    dup2(null, STDERR_FILENO);
    close(null);
}

// Cuts a path below root after its first component: "/mnt/HD/a/b" gives "/mnt/HD/a". Without a
// further slash, find returns npos and the whole path is kept; a path elsewhere comes back
// unchanged.
std::string mount_of(const std::string &path) {
    const std::string root = "/mnt/HD/";
    if (path.compare(0, root.size(), root) != 0) return path;
    size_t end = path.find('/', root.size());
    return path.substr(0, end);
}

} // namespace cli
