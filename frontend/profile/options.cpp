// SPDX-License-Identifier: MIT
#include "options.hpp"
#include "charsets.hpp"
#include "failure.hpp"
#include "next_step.hpp"

#include <cstdio>
#include <cstring>

namespace frontend {

using isoprofile::kOptionFields;

// Translates a profile's image options between the stored IsoImgConf record, where an on/off
// option is a word in a text field, and the ImageOptions value the front ends handle.
// image_options reads a record into a value, and apply_options writes back only the members that
// are set. Both walk this table, reaching each field by its byte offset, while the size class and
// character set are handled apart. Rows must stay in the order of the ImageOption enumerators,
// because row_of indexes by enumerator value.
const std::array<ImageOptionRow, kImageOptionCount> kImageOptions = {{
    {ImageOption::RockRidge, "rock-ridge", "rockRidge", kOptionFields[0]},
    {ImageOption::FollowLinks, "follow-links", "followLinks", kOptionFields[1]},
    {ImageOption::Udf, "udf", "udf", kOptionFields[2]},
    {ImageOption::JolietLong, "joliet-long", "jolietLong", kOptionFields[3]},
    {ImageOption::LimitedSize, "allow-limited-size", "allowLimitedSize", kOptionFields[4]},
}};

namespace {

// The trailing space is part of the prefix, so stripping it leaves the bare character set name.
constexpr char kCharsetWord[] = "-jcharset ";

char *field_of(IsoImgConf &conf, const ImageOptionRow &row) {
    return reinterpret_cast<char *>(&conf) + row.field.offset;
}

const char *field_of(const IsoImgConf &conf, const ImageOptionRow &row) {
    return reinterpret_cast<const char *>(&conf) + row.field.offset;
}

} // namespace

std::optional<SizeClass> parse_size_class(const std::string &word) {
    if (word == "cd") return SizeClass::Cd;
    if (word == "dvd") return SizeClass::Dvd;
    if (word == "dvd-dl") return SizeClass::DvdDl;
    return std::nullopt;
}

SizeClass size_class_of(int32_t lmt_size) {
    switch (lmt_size) {
    case ISOPROFILE_SIZE_CD:
        return SizeClass::Cd;
    case ISOPROFILE_SIZE_DVD_DL:
        return SizeClass::DvdDl;
    default:
        return SizeClass::Dvd;
    }
}

std::string size_class_word(SizeClass size) {
    switch (size) {
    case SizeClass::Cd:
        return "cd";
    case SizeClass::DvdDl:
        return "dvd-dl";
    case SizeClass::Dvd:
        break;
    }
    return "dvd";
}

std::string size_class_word(int32_t lmt_size) {
    return size_class_word(size_class_of(lmt_size));
}

uint64_t size_class_kb(SizeClass size) {
    // The enumerators carry the library's own size numbers, so a cast is the whole conversion.
    return LIB_ISO_Image_Num_2_Limit_Size(static_cast<int>(size));
}

const ImageOptionRow &row_of(ImageOption option) {
    return kImageOptions[static_cast<size_t>(option)];
}

bool option_on(const IsoImgConf &conf, ImageOption option) {
    // Only the first byte is tested, so any non-empty word counts as on, even one that differs
    // from the row's.
    return field_of(conf, row_of(option))[0] != '\0';
}

ImageOptions image_options(const IsoImgConf &conf) {
    ImageOptions o;
    o.size = size_class_of(conf.lmtSize);
    for (const ImageOptionRow &row : kImageOptions)
        o[row.option] = option_on(conf, row.option);
    // strnlen keeps the read inside the array even if the stored text has no terminator.
    const std::string cs(conf.jolietCharset,
                         strnlen(conf.jolietCharset, sizeof conf.jolietCharset));
    // "-jcharset UTF-8" gives "UTF-8"; text without the prefix is taken whole, and an empty field
    // gives a set but empty charset.
    o.charset = cs.compare(0, strlen(kCharsetWord), kCharsetWord) == 0
                    ? cs.substr(strlen(kCharsetWord))
                    : cs;
    return o;
}

void apply_options(const ImageOptions &o, IsoImgConf &conf) {
    std::string charset_field;
    if (o.charset && !o.charset->empty()) {
        if (!isoprofile::known_charset(*o.charset))
            throw Failure{kUsage, setting(Setting::Charset) + " " + *o.charset +
                                      ": not a character set genisoimage knows (for example "
                                      "UTF-8, iso8859-1, cp437" +
                                      step(Step::ListCharsets) + ")"};
        charset_field = kCharsetWord + *o.charset;
        // Equality is refused too, since the terminator needs a byte: "-jcharset UTF-8" is 15
        // characters and takes 16.
        if (charset_field.size() >= sizeof conf.jolietCharset)
            throw Failure{kUsage, "character set name too long"};
    }
    if (o.size) conf.lmtSize = static_cast<int32_t>(*o.size);
    for (const ImageOptionRow &row : kImageOptions)
        if (o[row.option])
            snprintf(field_of(conf, row), row.field.size, "%s",
                     *o[row.option] ? row.field.word : "");
    // A charset given as "" arrives here with charset_field still empty and so clears the field;
    // one not given leaves it alone.
    if (o.charset)
        snprintf(conf.jolietCharset, sizeof conf.jolietCharset, "%s", charset_field.c_str());
}

void copy_options(const IsoImgConf &from, IsoImgConf &to) {
    to.lmtSize = from.lmtSize;
    // Whole fields are copied as raw bytes, so a stored word survives even where it differs from
    // the table's.
    for (const ImageOptionRow &row : kImageOptions)
        memcpy(field_of(to, row), field_of(from, row), row.field.size);
    memcpy(to.jolietCharset, from.jolietCharset, sizeof to.jolietCharset);
}

IsoImgConf default_conf() {
    IsoImgConf c;
    // apply_options writes only the option fields, so the rest of the record gets its zeros here.
    memset(&c, 0, sizeof c);
    ImageOptions all;
    all.size = SizeClass::Dvd;
    for (auto &on : all.on)
        on = true;
    all.charset = "UTF-8";
    apply_options(all, c);
    return c;
}

bool image_has_udf(const IsoImgConf &conf) {
    return option_on(conf, ImageOption::Udf) || option_on(conf, ImageOption::LimitedSize);
}

bool udf_kept_all_the_same(const IsoImgConf &conf) {
    return !option_on(conf, ImageOption::Udf) && option_on(conf, ImageOption::LimitedSize);
}

} // namespace frontend
