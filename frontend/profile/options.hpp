// SPDX-License-Identifier: MIT
// A profile's image options as one value, and the one table that says, for
// each on/off option, its flag on the command line, its JSON key, its field of
// the configuration and the word genisoimage is given. The disc size class is
// an enum with one parse and one word.
#pragma once

#include "isoprofile.h"
#include "option_rule.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace frontend {

enum class SizeClass : int32_t {
    Cd = ISOPROFILE_SIZE_CD,
    Dvd = ISOPROFILE_SIZE_DVD,
    DvdDl = ISOPROFILE_SIZE_DVD_DL,
};
// "cd", "dvd" or "dvd-dl"; nothing for any other word.
std::optional<SizeClass> parse_size_class(const std::string &word);
// The class a stored lmtSize names; a number the library does not know reads as
// its default, dvd.
SizeClass size_class_of(int32_t lmt_size);
std::string size_class_word(SizeClass size);
std::string size_class_word(int32_t lmt_size);
// The disc's capacity in the library's kilobytes (1000 bytes).
uint64_t size_class_kb(SizeClass size);
// How a refusal of an unknown word lists the words: "cd, dvd or dvd-dl".
inline constexpr char kSizeClassWords[] = "cd, dvd or dvd-dl";

enum class ImageOption { RockRidge, FollowLinks, Udf, JolietLong, LimitedSize };
inline constexpr size_t kImageOptionCount = 5;

struct ImageOptionRow {
    ImageOption option;
    const char *flag;     // the tool's "--FLAG" turns it on, "--no-FLAG" off
    const char *json_key; // the web back end's and every JSON's key
    // The IsoImgConf field, which holds the genisoimage word when on and "" when
    // off: the library's row (option_rule.hpp).
    const isoprofile::OptionField &field;
};
extern const std::array<ImageOptionRow, kImageOptionCount> kImageOptions;
const ImageOptionRow &row_of(ImageOption option);

// Whether the option is on in a stored configuration: its field holds a word.
bool option_on(const IsoImgConf &conf, ImageOption option);

// A profile's options as one value. Read from a configuration every member is
// set; as a change (create's, copy's, set's) only those given are, and applying
// it leaves the others as they were.
struct ImageOptions {
    std::optional<SizeClass> size;
    std::array<std::optional<bool>, kImageOptionCount> on;
    std::optional<std::string> charset; // the Joliet character set; "" leaves -jcharset out

    std::optional<bool> &operator[](ImageOption o) { return on[static_cast<size_t>(o)]; }
    const std::optional<bool> &operator[](ImageOption o) const {
        return on[static_cast<size_t>(o)];
    }
    bool operator==(const ImageOptions &other) const {
        return size == other.size && on == other.on && charset == other.charset;
    }
};
ImageOptions image_options(const IsoImgConf &conf);
// Writes what the value sets into conf; a character set genisoimage does not
// know is refused (kUsage) before anything is written.
void apply_options(const ImageOptions &options, IsoImgConf &conf);
// The size class and the option fields of from into to, as from holds them
// (nothing else of the record: its status, mount point, name).
void copy_options(const IsoImgConf &from, IsoImgConf &to);
// A new profile's configuration before any option is given: every option on,
// a dvd, UTF-8 Joliet names.
IsoImgConf default_conf();

// genisoimage writes a UDF file system whenever it is allowed files of 4 GiB or
// more (-allow-limited-size), with or without -udf: whether the image has one.
bool image_has_udf(const IsoImgConf &conf);
// The options leave UDF out but allow such files: the image has UDF all the same.
bool udf_kept_all_the_same(const IsoImgConf &conf);

} // namespace frontend
