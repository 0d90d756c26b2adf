// SPDX-License-Identifier: MIT
#include "core/owners.hpp"
#include "isoplatform.h"
#include "shared/profile_files.hpp"
#include "support/sandbox.hpp"

#include <cstdlib>
#include <iconv.h>

using isoprofile::HeapText;
using namespace testsupport;

namespace {

// The tests drive the functions that turn a profile's stored fields into option text for
// genisoimage, and those that turn a dry run's output into a size estimate. The fixture makes one
// profile on a small sandbox volume for each test. Option tests edit fields in its configuration
// and compare the returned text, while most size tests put a scripted genisoimage on PATH, which
// the fixture restores afterwards. One charset case depends on the system, so its expected result
// is asked of iconv at run time.
bool iconv_knows(const char *name) {
    iconv_t cd = iconv_open("UTF-8", name);
    // iconv_open reports failure as -1 cast to its handle type, not as null, and there is then
    // nothing to close.
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

class Options : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        volume("HD_a2", 8 * 1024);
        info = make_profile("/mnt/HD/HD_a2", "20240131235959", "Holiday", "/mnt/HD/HD_a2/out");
        // The environment belongs to the whole process, so TearDown needs this copy to keep a
        // scripted command from reaching the next test.
        old_path = getenv("PATH");
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        SandboxTest::TearDown();
    }
    void set_option(const char *element, const char *value) {
        std::string file = isoprofile::files::files_of(info).config();
        // A failed ASSERT returns from this helper alone; the calling test records the failure and
        // goes on.
        ASSERT_GE(LIB_Set_Xml_One_Node_Str_Value(
                      file.c_str(),
                      (std::string("/isoimginfo/isoimgiteminfo/item/") + element).c_str(), value),
                  0);
    }
    // A scripted genisoimage first on PATH that prints the given dry-run output.
    void fake_genisoimage(const std::string &output) {
        // The output is used as a printf format inside single quotes: callers pass a backslash and
        // an n, and the shell's printf makes the newline. An apostrophe or a percent sign would
        // change the script.
        fake_command("genisoimage", "printf '" + output + "'\n", old_path);
    }
    // HeapText takes ownership of the returned text. A null result becomes a visible marker, so it
    // can't pass for the empty text that a refusal gives.
    std::string option(int type, char **dest = nullptr) {
        HeapText text(LIB_Get_Iso_Image_Option(&info, type, dest));
        return text ? text.get() : "<null>";
    }
    IsoImgInfo info;
    std::string old_path;
};

TEST_F(Options, DefaultOptionTexts) {
    EXPECT_EQ(" \\-r \\-f \\-udf \\-joliet\\-long \\-allow\\-limited\\-size \\-jcharset UTF\\-8 "
              "-V Holiday -hide-rr-moved -quiet -print-size ",
              option(ISOPROFILE_OPTIONS_ESTIMATE));
    char *dest = nullptr;
    EXPECT_EQ(" \\-r \\-f \\-udf \\-joliet\\-long \\-allow\\-limited\\-size \\-jcharset UTF\\-8 -V "
              "Holiday "
              "-hide-rr-moved -o ",
              option(ISOPROFILE_OPTIONS_BUILD, &dest));
    EXPECT_STREQ("/mnt/HD/HD_a2/out", dest);
    free(dest);
    // An address that is never dereferenced: finding it unchanged proves that an unknown type
    // doesn't write to dest at all, not even a null.
    char *untouched = reinterpret_cast<char *>(0x1);
    EXPECT_EQ("", option(3, &untouched));
    EXPECT_EQ(reinterpret_cast<char *>(0x1), untouched);
    HeapText root(LIB_Get_Iso_Root_Path(&info));
    EXPECT_EQ(std::string(info.profilePath) + "/Holiday", root.get());
}

TEST_F(Options, FieldsAreSplitIntoEscapedWords) {
    set_option("udf", "");
    set_option("jolietCharset", "  -jcharset   iso8859-1 ");
    set_option("pIsoImgFilePath", "/mnt/HD/HD_a2/Bob's");
    char *dest = nullptr;
    // The emptied udf field leaves its separator behind, hence two blanks before the Joliet
    // option, while the extra blanks inside the charset field collapse to one.
    EXPECT_EQ(" \\-r \\-f  \\-joliet\\-long \\-allow\\-limited\\-size \\-jcharset iso8859\\-1 -V "
              "Holiday -hide-rr-moved -o ",
              option(ISOPROFILE_OPTIONS_BUILD, &dest));
    // The expected path is what two rounds of shell quoting give. The first turns the apostrophe
    // into '\'' and the second does the same to each of those three apostrophes, leaving the
    // backslash alone.
    EXPECT_STREQ("/mnt/HD/HD_a2/Bob'\\''\\'\\'''\\''s", dest);
    free(dest);
}

// Each field holds its own option or nothing; anything else would reach
// genisoimage as an option of its own (a log file written as root, a path list
// read into the image). Such a profile gets no option text at all.
TEST_F(Options, AFieldHoldsOnlyItsOwnOption) {
    struct Case {
        const char *element, *value;
        bool allowed;
    } cases[] = {
        {"rockRidge", "-R", true},
        {"rockRidge", "", true},
        {"rockRidge", "-f", false},
        {"link", "-follow-links", false},
        {"udf", "-udf ", true},
        {"jolietLong", "-J", false},
        {"allowLimitedSize", "-allow-limited-size -quiet", false},
        {"jolietCharset", "-jcharset cp437", true},
        // A name the system's iconv converts (where it has its conversion modules).
        {"jolietCharset", "-jcharset EUC-JP", iconv_knows("EUC-JP")},
        {"jolietCharset", "-jcharset UTF-8 -log-file /tmp/x", false},
        {"jolietCharset", "-path-list /mnt/HD/HD_a2/list", false},
        {"jolietCharset", "-jcharset -log-file", false},
        {"jolietCharset", "-jcharset no-such-charset", false},
        {"jolietCharset", "-jcharset a;b", false},
        {"jolietCharset", "-input-charset UTF-8", false},
    };
    const std::string conf = isoprofile::files::files_of(info).config();
    // Each case starts again from this text, so a refused field can't make the following cases
    // fail too.
    const std::string saved = read_file(conf);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.element) + " = " + c.value);
        write_file(conf, saved);
        set_option(c.element, c.value);
        char *dest = nullptr;
        EXPECT_EQ(c.allowed, !option(ISOPROFILE_OPTIONS_BUILD, &dest).empty());
        // A refusal leaves dest null as well as the text empty; free accepts that null.
        EXPECT_EQ(c.allowed, dest != nullptr);
        free(dest);
        EXPECT_EQ(c.allowed, !option(ISOPROFILE_OPTIONS_ESTIMATE).empty());
    }
}

TEST_F(Options, MissingConfigurationGivesAnEmptyText) {
    IsoImgInfo none;
    memset(&none, 0, sizeof none);
    strcpy(none.profilePath, "/mnt/HD/HD_a2/none");
    char *untouched = reinterpret_cast<char *>(0x1);
    HeapText text(LIB_Get_Iso_Image_Option(&none, ISOPROFILE_OPTIONS_BUILD, &untouched));
    EXPECT_STREQ("", text.get());
    EXPECT_EQ(reinterpret_cast<char *>(0x1), untouched);
    EXPECT_EQ(0u, LIB_Get_Iso_Image_Size(&none));
}

TEST_F(Options, EstimateFromTheDryRunsFirstLine) {
    // The printed number counts 2048-byte sectors and the estimate is in units of 1000 bytes,
    // rounded down: 1 gives 2048 / 1000 = 2, and 325000 gives 665600. Empty or non-numeric output
    // counts as 0.
    struct Case {
        const char *output;
        uint64_t estimate;
    } cases[] = {{"1\\n", 2}, {"325000\\n", 665600}, {"0\\n", 0}, {"", 0}, {"junk\\n", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        fake_genisoimage(c.output);
        EXPECT_EQ(c.estimate, LIB_Get_Iso_Image_Size(&info));
    }
}

TEST_F(Options, EstimateAgainstFreeSpace) {
    uint64_t free_kib = 0;
    LIB_Get_KB_Partition_Size(info.profilePath, nullptr, nullptr, &free_kib);
    // The largest sector count whose estimate still fits, and one more.
    uint64_t fits = free_kib * 1000 / 2048;
    // Rounding down in the estimate can let one more sector fit than the division found. With 4
    // free, 4000 / 2048 starts at 1, but 2 sectors still give 4096 / 1000 = 4, so the loop ends at
    // 2.
    while (((fits + 1) << 11) / 1000 <= free_kib)
        ++fits;
    fake_genisoimage(std::to_string(fits) + "\\n");
    EXPECT_EQ(static_cast<int64_t>((fits << 11) / 1000), LIB_Is_Enough_Partition_Size2(&info));
    fake_genisoimage(std::to_string(fits + 1) + "\\n");
    EXPECT_EQ(ISOPROFILE_ERR_NO_SPACE, LIB_Is_Enough_Partition_Size2(&info));
    fake_genisoimage("");
    EXPECT_EQ(ISOPROFILE_OK,
              LIB_Is_Enough_Partition_Size2(&info)); // a failed dry run never stops a build
}

TEST_F(Options, RealDryRunOfAStagingTree) {
    write_file(std::string(info.profilePath) + "/Holiday/a.txt", std::string(100000, 'a'));
    // No fake is installed here, so the real genisoimage runs. The file alone fills 49 sectors,
    // which is 100 kB, so a larger estimate shows that the file system's own structures are
    // counted.
    uint64_t estimate = LIB_Get_Iso_Image_Size(&info);
    EXPECT_GT(estimate, 100u);
    EXPECT_LT(estimate, 2000u);
}

} // namespace
