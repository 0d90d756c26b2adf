// SPDX-License-Identifier: MIT
// The option table and the size class: each word parsed and said one way, a
// change that writes only what it gives, and the table's words as the library
// hands them to genisoimage.
#include "failure.hpp"
#include "operations.hpp"
#include "options.hpp"
#include "support/sandbox.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace {

using namespace frontend;

TEST(SizeClass, OneParseAndOneWord) {
    const struct {
        const char *word;
        std::optional<SizeClass> parsed;
    } cases[] = {{"cd", SizeClass::Cd},    {"dvd", SizeClass::Dvd}, {"dvd-dl", SizeClass::DvdDl},
                 {"", std::nullopt},       {"DVD", std::nullopt},   {"dvd-dl ", std::nullopt},
                 {"bluray", std::nullopt}, {"2", std::nullopt}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(c.parsed, parse_size_class(c.word));
        if (c.parsed) {
            EXPECT_EQ(c.word, size_class_word(*c.parsed));
        }
    }
    // The stored numbers are the header's; one the library does not know reads as
    // its default.
    EXPECT_EQ(SizeClass::Cd, size_class_of(ISOPROFILE_SIZE_CD));
    EXPECT_EQ(SizeClass::DvdDl, size_class_of(ISOPROFILE_SIZE_DVD_DL));
    for (int32_t unknown : {0, -1, 4, INT32_MAX})
        EXPECT_EQ("dvd", size_class_word(unknown)) << unknown;
    for (SizeClass s : {SizeClass::Cd, SizeClass::Dvd, SizeClass::DvdDl})
        EXPECT_EQ(LIB_ISO_Image_Num_2_Limit_Size(static_cast<int>(s)), size_class_kb(s));
    EXPECT_LT(size_class_kb(SizeClass::Cd), size_class_kb(SizeClass::Dvd));
}

TEST(ImageOptionTable, EachRowItsOwnFieldKeyAndFlag) {
    std::set<size_t> offsets;
    std::set<std::string> keys, flags;
    for (size_t i = 0; i < kImageOptions.size(); ++i) {
        const ImageOptionRow &row = kImageOptions[i];
        SCOPED_TRACE(row.json_key);
        EXPECT_EQ(i, static_cast<size_t>(row.option)); // row_of() indexes by the enum
        EXPECT_TRUE(offsets.insert(row.field.offset).second);
        EXPECT_TRUE(keys.insert(row.json_key).second);
        EXPECT_TRUE(flags.insert(row.flag).second);
        EXPECT_LT(strlen(row.field.word), row.field.size); // the word fits its field
    }
}

TEST(ImageOptions, AChangeWritesOnlyWhatItGives) {
    IsoImgConf conf = default_conf();
    const ImageOptions all = image_options(conf);
    EXPECT_EQ(SizeClass::Dvd, all.size);
    EXPECT_EQ("UTF-8", all.charset);
    for (const ImageOptionRow &row : kImageOptions)
        EXPECT_TRUE(*all[row.option]) << row.json_key;

    // A field as older files hold it ("-R" for Rock Ridge) reads as on and stays.
    snprintf(conf.rockRidge, sizeof conf.rockRidge, "-R");
    ImageOptions change;
    change[ImageOption::Udf] = false;
    change.size = SizeClass::Cd;
    apply_options(change, conf);
    EXPECT_STREQ("-R", conf.rockRidge);
    EXPECT_STREQ("", conf.udf);
    EXPECT_STREQ("-f", conf.link);
    EXPECT_EQ(ISOPROFILE_SIZE_CD, conf.lmtSize);
    EXPECT_STREQ("-jcharset UTF-8", conf.jolietCharset);
    const ImageOptions read = image_options(conf);
    EXPECT_TRUE(*read[ImageOption::RockRidge]);
    EXPECT_FALSE(*read[ImageOption::Udf]);
    // With UDF off and files of 4 GiB allowed, genisoimage writes UDF all the same.
    EXPECT_TRUE(udf_kept_all_the_same(conf));
    EXPECT_TRUE(image_has_udf(conf));

    ImageOptions none;
    none.charset = "";
    apply_options(none, conf);
    EXPECT_STREQ("", conf.jolietCharset);
    EXPECT_EQ("", image_options(conf).charset);
}

// A copy takes its source's options as they are stored, and nothing else.
TEST(ImageOptions, ACopyTakesTheOptionsAloneAsStored) {
    IsoImgConf from = default_conf();
    from.creatIsoImgstatus = ISOPROFILE_STATUS_BUILT;
    from.lmtSize = ISOPROFILE_SIZE_DVD_DL;
    snprintf(from.rockRidge, sizeof from.rockRidge, "-R");
    from.link[0] = '\0';
    snprintf(from.jolietCharset, sizeof from.jolietCharset, "-jcharset cp437");
    snprintf(from.isoImgName, sizeof from.isoImgName, "Source");
    snprintf(from.mntPoint, sizeof from.mntPoint, "/mnt/HD/HD_b2");
    IsoImgConf to = default_conf();
    copy_options(from, to);
    EXPECT_EQ(0, to.creatIsoImgstatus);
    EXPECT_STREQ("", to.isoImgName);
    EXPECT_STREQ("", to.mntPoint);
    EXPECT_EQ(ISOPROFILE_SIZE_DVD_DL, to.lmtSize);
    EXPECT_STREQ("-R", to.rockRidge);
    EXPECT_STREQ("", to.link);
    EXPECT_STREQ("-udf", to.udf);
    EXPECT_STREQ("-jcharset cp437", to.jolietCharset);
}

TEST(ImageOptions, AnUnknownCharsetChangesNothing) {
    for (const std::string &name : {std::string("no-such-set"), std::string(80, 'a')}) {
        SCOPED_TRACE(name);
        IsoImgConf conf = default_conf(), before = conf;
        ImageOptions change;
        change[ImageOption::FollowLinks] = false;
        change.size = SizeClass::Cd;
        change.charset = name;
        try {
            apply_options(change, conf);
            ADD_FAILURE() << "accepted";
        } catch (const Failure &f) {
            EXPECT_EQ(kUsage, f.status);
        }
        EXPECT_EQ(0, memcmp(&before, &conf, sizeof conf));
    }
}

class LibraryWords : public testsupport::SandboxTest {};

// The words the library gives genisoimage for a profile, one per entry.
std::set<std::string> build_words(const IsoImgInfo &info) {
    char *text = LIB_Get_Iso_Image_Option(&info, ISOPROFILE_OPTIONS_BUILD, nullptr);
    std::set<std::string> words;
    std::istringstream in(text ? text : "");
    for (std::string w; in >> w;)
        words.insert(w);
    free(text);
    return words;
}

TEST_F(LibraryWords, TheTablesWordsAreThoseGenisoimageIsGiven) {
    volume("HD_a2", 2 * 1000 * 1000);
    testsupport::make_dirs("/mnt/HD/HD_a2/out");
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "all on" : "all off");
        CreateOptions o;
        o.name = on ? "On" : "Off";
        o.options.size = SizeClass::Cd;
        for (auto &option : o.options.on)
            option = on;
        const Created made = create_profile(o, nullptr, nullptr, "/mnt/HD/HD_a2/out");
        const std::set<std::string> words = build_words(made.info);
        ASSERT_FALSE(words.empty());
        for (const ImageOptionRow &row : kImageOptions) {
            // Each word as the command line carries it, escaped for the shell.
            char *word = shell_string_encode(row.field.word);
            EXPECT_EQ(on, words.count(word) == 1) << word;
            free(word);
        }
    }
}

} // namespace
