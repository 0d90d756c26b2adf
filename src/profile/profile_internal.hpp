// SPDX-License-Identifier: MIT
// Profile store internals shared by the subsystems.
#pragma once

#include "../shared/catalogue_rules.hpp"
#include "../shared/config_text.hpp"
#include "../shared/profile_files.hpp"
#include "isoprofile.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace isoprofile {

// The default option record: what a new configuration file holds and what the
// read uses for missing elements. pIsoImgFilePath is null.
extern const IsoImgConf kDefaultConf;

inline constexpr const char kStatusPath[] = "/isoimginfo/isoimgiteminfo/item/creatIsoImgstatus";
inline constexpr const char kImageNamePath[] = "/isoimginfo/isoimgiteminfo/item/isoImgName";
inline constexpr const char kMountPointPath[] = "/isoimginfo/isoimgiteminfo/item/mntPoint";

// Stores the creation status as LIB_Set_Create_ISO_Img_Status does, and gives
// the configuration the status was written into, read from the edit's own copy:
// the record as it stands at the change, with no second read of the file.
// 0, or negative (the record then unread).
int set_status_reading(const IsoImgInfo &info, int status, ConfigRead &as_written);

// Text of a fixed-size field, read no further than the field even when the
// caller left it without a terminator.
template <size_t N> std::string field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

// Copies src into a field of size bytes, cut to size - 1 characters.
void copy_cut(char *dst, size_t size, const char *src);
template <size_t N> void copy_cut(char (&dst)[N], const char *src) {
    copy_cut(dst, N, src);
}

// Base-10 conversion as strtol does it, clamped to the int32 range.
int32_t to_int32(const char *text);

// Decimal text of v into out (at least 21 bytes); returns out.
char *format_decimal(int64_t v, char (&out)[32]);

} // namespace isoprofile

namespace isoprofile {

// An image name names one directory entry: not empty, not "." or "..", no "/".
bool is_single_component(const std::string &name);

// A new configuration file with the default options at path (atomically);
// whether it was written.
bool write_default_config(const char *path);

// "<isoImgName>(<date>)" into displayName, cut to the field.
void format_display_name(IsoImgInfo &info, const char *image_name, const char *date);

} // namespace isoprofile
