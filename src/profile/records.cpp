// SPDX-License-Identifier: MIT
// The records' layouts, which are part of the interface, and the default options.
#include "profile_internal.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

// Pins the byte layout of both records at compile time, so that a changed field stops the build,
// and defines the values and conversions that fill them. Text goes into fixed-size fields through
// one bounded copy, which the display name also uses. Numbers pass through a clamping parser on
// the way in and a formatter on the way out.
static_assert(sizeof(IsoImgInfo) == 1624, "IsoImgInfo is 1624 bytes on every target");
static_assert(offsetof(IsoImgInfo, status) == 0, "IsoImgInfo layout");
static_assert(offsetof(IsoImgInfo, profileId) == 8, "IsoImgInfo layout");
static_assert(offsetof(IsoImgInfo, isoImgName) == 16, "IsoImgInfo layout");
static_assert(offsetof(IsoImgInfo, displayName) == 276, "IsoImgInfo layout");
static_assert(offsetof(IsoImgInfo, reserved) == 536, "IsoImgInfo layout");
static_assert(offsetof(IsoImgInfo, profilePath) == 600, "IsoImgInfo layout");

static_assert(offsetof(IsoImgConf, creatIsoImgstatus) == 0, "IsoImgConf layout");
static_assert(offsetof(IsoImgConf, lmtSize) == 4, "IsoImgConf layout");
static_assert(offsetof(IsoImgConf, rockRidge) == 8, "IsoImgConf layout");
static_assert(offsetof(IsoImgConf, link) == 12, "IsoImgConf layout");
static_assert(offsetof(IsoImgConf, udf) == 16, "IsoImgConf layout");
static_assert(offsetof(IsoImgConf, jolietLong) == 24, "IsoImgConf layout");
static_assert(offsetof(IsoImgConf, allowLimitedSize) == 40, "IsoImgConf layout");
static_assert(offsetof(IsoImgConf, jolietCharset) == 72, "IsoImgConf layout");
static_assert(offsetof(IsoImgConf, pIsoImgFilePath) == 136, "IsoImgConf layout");
static_assert(sizeof(void *) != 4 ||
                  (offsetof(IsoImgConf, isoImgName) == 140 &&
                   offsetof(IsoImgConf, mntPoint) == 400 && sizeof(IsoImgConf) == 660),
              "IsoImgConf is 660 bytes with 4-byte pointers");
// The wider pointer at 136 moves both later fields by 4; 404 + 260 = 664 is a multiple of 8, so no
// tail padding follows.
static_assert(sizeof(void *) != 8 ||
                  (offsetof(IsoImgConf, isoImgName) == 144 &&
                   offsetof(IsoImgConf, mntPoint) == 404 && sizeof(IsoImgConf) == 664),
              "IsoImgConf is 664 bytes with 8-byte pointers");

namespace isoprofile {

// Values are positional, in field order. read_item has its own "0" and "2" for the two numbers, so
// change them together.
const IsoImgConf kDefaultConf = {
    0,       2,  "-r", "-f", "-udf", "-joliet-long", "-allow-limited-size", "-jcharset UTF-8",
    nullptr, "", ""};

void copy_cut(char *dst, size_t size, const char *src) {
    if (!dst || size == 0) return;
    // The scan stops at size - 1, leaving room for the terminator; a null src gives an empty
    // field.
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

bool is_single_component(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void format_display_name(IsoImgInfo &info, const char *image_name, const char *date) {
    std::string text = std::string(image_name) + "(" + date + ")";
    // A 259-character name fills the 260-byte field, so the date is cut off entirely.
    copy_cut(info.displayName, text.c_str());
}

int32_t to_int32(const char *text) {
    if (!text) return 0;
    errno = 0;
    // Text beyond 64 bits saturates, so the clamps still catch it: "3000000000" gives 2147483647,
    // and text without digits gives 0.
    long long v = strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

char *format_decimal(int64_t v, char (&out)[32]) {
    // to_chars adds no terminator, so one byte is held back; the longest int64_t text, 20
    // characters, always fits.
    const std::to_chars_result r = std::to_chars(out, out + sizeof out - 1, v);
    *r.ptr = '\0';
    return out;
}

} // namespace isoprofile
