// SPDX-License-Identifier: MIT
#include "core/owners.hpp"
#include "isoplatform.h"
#include "profile/profile_internal.hpp"
#include "support/sandbox.hpp"

#include <climits>
#include <libxml/tree.h>

using namespace testsupport;

namespace {

// Tests the profile's isoimgconf.xml: creating it with defaults, reading it into an IsoImgConf,
// writing such a record back and changing the status alone. The fixture keeps an IsoImgInfo whose
// profilePath is /tmp/p, and its helpers read and write the file in that directory. Reads go
// through the info record, while writes run the library's write callback inside the platform's
// edit function. Two tests use a small full volume to check that a failed write leaves the old
// file. The last two suites check number formatting and record layout without touching any file.
class ConfigFile : public SandboxTest {
  protected:
    void SetUp() override {
        // The base class empties /tmp, so it has to run before the profile directory is made.
        SandboxTest::SetUp();
        memset(&info, 0, sizeof info);
        strcpy(info.profilePath, "/tmp/p");
        make_dirs("/tmp/p");
    }
    std::string file() const { return "/tmp/p/isoimgconf.xml"; }
    IsoImgConf read(int *rc = nullptr) {
        IsoImgConf c;
        // The filler byte shows which fields a read has set: an int left alone reads 0x5a5a5a5a.
        // The path pointer is cleared separately, so that a failed read does not leave a wild
        // pointer in it.
        memset(&c, 0x5a, sizeof c);
        c.pIsoImgFilePath = nullptr;
        IsoImgConf *pc = &c;
        int r = LIB_Get_Iso_image_Conf(&pc, &info);
        if (rc) *rc = r;
        // The copy is shallow: whoever receives the record owns pIsoImgFilePath and frees it.
        return c;
    }
    // Takes the record by non-const reference because the write callback may replace
    // pIsoImgFilePath with an escaped copy. The callback expects the address of a pointer to the
    // record, hence &pc.
    int write(IsoImgConf &c) {
        IsoImgConf *pc = &c;
        return LIB_Xml_Edit_Node_Content(file().c_str(), isoprofile::kItemPath,
                                         LIB_Write_Content_Iso_Image_Conf, &pc);
    }
    // Names of the item's child elements in document order, or an empty list if the file cannot be
    // parsed.
    std::vector<std::string> item_children() {
        std::vector<std::string> names;
        // Dropping blank nodes matters for the pointer steps below: in an indented file the first
        // child of the root would otherwise be white space instead of <common>.
        xmlDoc *doc = xmlReadFile(file().c_str(), nullptr, XML_PARSE_NOBLANKS);
        if (!doc) return names;
        // From the root to <common>, on to its sibling <isoimgiteminfo>, then down to <item>.
        xmlNode *item = xmlDocGetRootElement(doc)->children->next->children;
        for (xmlNode *n = item->children; n; n = n->next)
            if (n->type == XML_ELEMENT_NODE)
                names.push_back(reinterpret_cast<const char *>(n->name));
        xmlFreeDoc(doc);
        return names;
    }
    IsoImgInfo info;
};

// The order counts as well as the names, as the vectors are compared element by element.
const std::vector<std::string> kChildren = {
    "creatIsoImgstatus", "lmtSize",       "rockRidge",       "link",       "udf",     "jolietLong",
    "allowLimitedSize",  "jolietCharset", "pIsoImgFilePath", "isoImgName", "mntPoint"};

TEST_F(ConfigFile, NewFileHoldsTheDefaults) {
    LIB_Creat_Iso_Image_Xml_File(file().c_str());
    std::string text = read_file(file());
    EXPECT_EQ(0u,
              text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<isoimginfo version=\"0.0\">"))
        << text;
    EXPECT_NE(std::string::npos, text.find("<common>\n    <count/>\n  </common>")) << text;
    EXPECT_EQ(kChildren, item_children());
    int rc;
    IsoImgConf c = read(&rc);
    EXPECT_GE(rc, 0);
    EXPECT_EQ(0, c.creatIsoImgstatus);
    // 2 is ISOPROFILE_SIZE_DVD.
    EXPECT_EQ(2, c.lmtSize);
    EXPECT_STREQ("-r", c.rockRidge);
    EXPECT_STREQ("-f", c.link);
    EXPECT_STREQ("-udf", c.udf);
    EXPECT_STREQ("-joliet-long", c.jolietLong);
    EXPECT_STREQ("-allow-limited-size", c.allowLimitedSize);
    EXPECT_STREQ("-jcharset UTF-8", c.jolietCharset);
    EXPECT_STREQ("", c.isoImgName);
    EXPECT_STREQ("", c.mntPoint);
    EXPECT_STREQ("", c.pIsoImgFilePath); // element present without content
    free(c.pIsoImgFilePath);
    EXPECT_EQ(ISOPROFILE_STATUS_NEW, LIB_Get_Create_ISO_Img_Status(&info));
}

TEST_F(ConfigFile, WriteRewriteAndReadBack) {
    LIB_Creat_Iso_Image_Xml_File(file().c_str());
    IsoImgConf c = isoprofile::kDefaultConf;
    c.creatIsoImgstatus = -1;
    // The longest value comes first, so that the shorter second one would reveal leftover
    // characters in the element.
    c.lmtSize = INT32_MIN;
    strcpy(c.udf, "");
    strcpy(c.jolietCharset, "-jcharset a&b<c>");
    strcpy(c.isoImgName, "Holiday 'x' & <y>");
    strcpy(c.mntPoint, "/mnt/HD/HD_a2");
    // Must be on the heap, since the write can swap this pointer and the test frees whatever it
    // finds there.
    c.pIsoImgFilePath = strdup("/mnt/HD/HD_a2/R&D");
    EXPECT_GE(write(c), 0);
    EXPECT_STREQ("/mnt/HD/HD_a2/R&amp;D", c.pIsoImgFilePath); // the record holds the copy
    free(c.pIsoImgFilePath);
    // The second write starts from the raw path again, as the record now holds escaped text.
    c.pIsoImgFilePath = strdup("/mnt/HD/HD_a2/R&D");
    c.lmtSize = INT32_MAX;
    EXPECT_GE(write(c), 0);
    free(c.pIsoImgFilePath);
    // A second write replaces the children; appending would list every name twice.
    EXPECT_EQ(kChildren, item_children());
    EXPECT_NE(std::string::npos, read_file(file()).find("<creatIsoImgstatus>-1<"));
    EXPECT_NE(std::string::npos, read_file(file()).find("<lmtSize>2147483647<"));
    IsoImgConf r = read();
    EXPECT_EQ(-1, r.creatIsoImgstatus);
    EXPECT_EQ(INT32_MAX, r.lmtSize);
    EXPECT_STREQ("", r.udf);
    EXPECT_STREQ("-jcharset a&b<c>", r.jolietCharset);
    EXPECT_STREQ("Holiday 'x' & <y>", r.isoImgName);
    EXPECT_STREQ("/mnt/HD/HD_a2", r.mntPoint);
    // Reading undoes the escaping, so &amp; in the file is a plain & in the record.
    EXPECT_STREQ("/mnt/HD/HD_a2/R&D", r.pIsoImgFilePath);
    free(r.pIsoImgFilePath);
}

TEST_F(ConfigFile, ChildrenAreReadByNameAndCutToTheirFields) {
    write_file(file(),
               "<?xml version=\"1.0\"?><isoimginfo version=\"0.0\"><common><count/></common>"
               "<isoimgiteminfo><item><extra>x</extra><udf>-udf-twenty-chars-xx</udf>"
               "<lmtSize>abc</lmtSize><creatIsoImgstatus> +3x</creatIsoImgstatus>"
               "<isoImgName>" +
                   std::string(300, 'n') +
                   "</isoImgName>"
                   "</item></isoimgiteminfo></isoimginfo>");
    IsoImgConf r = read();
    // Number parsing skips the blank, accepts the plus sign and stops at the x.
    EXPECT_EQ(3, r.creatIsoImgstatus);
    EXPECT_EQ(0, r.lmtSize); // not a number
    // Seven characters and the terminator fill this field; for isoImgName below it is 259 of the
    // 300 and the terminator.
    EXPECT_STREQ("-udf-tw", r.udf);
    EXPECT_EQ(std::string(259, 'n'), r.isoImgName);
    EXPECT_STREQ("-r", r.rockRidge); // missing: default
    EXPECT_STREQ("-jcharset UTF-8", r.jolietCharset);
    // A missing path element gives a null pointer, while one that is present but empty gives an
    // empty string, as the test of the new file shows.
    EXPECT_EQ(nullptr, r.pIsoImgFilePath);
    EXPECT_STREQ("", r.mntPoint);
    IsoImgConf w = r;
    // The record goes in with a null path, and the write still produces the complete set of
    // children.
    EXPECT_GE(write(w), 0);
    EXPECT_EQ(kChildren, item_children()); // order restored, the stranger gone
}

TEST_F(ConfigFile, StatusGetterAndSetter) {
    LIB_Creat_Iso_Image_Xml_File(file().c_str());
    // 9999999 and -999999 are the widest values accepted, with seven characters each, sign
    // included. Negative numbers come back as stored, so the sign of the getter's result alone
    // does not tell a status from a failure.
    for (int s : {ISOPROFILE_STATUS_CREATING, ISOPROFILE_STATUS_BUILT, ISOPROFILE_STATUS_NO_IMAGE,
                  -1, 9999999, -999999}) {
        SCOPED_TRACE(s);
        EXPECT_GE(LIB_Set_Create_ISO_Img_Status(&info, s), 0);
        EXPECT_EQ(s, LIB_Get_Create_ISO_Img_Status(&info));
    }
    // Values the 7-character field cannot hold are refused and change nothing.
    EXPECT_LT(LIB_Set_Create_ISO_Img_Status(&info, 10000000), 0);
    EXPECT_LT(LIB_Set_Create_ISO_Img_Status(&info, INT_MIN), 0);
    // Still the last value of the loop, which shows that the refused calls wrote nothing.
    EXPECT_EQ(-999999, LIB_Get_Create_ISO_Img_Status(&info));
    IsoImgInfo none;
    memset(&none, 0, sizeof none);
    strcpy(none.profilePath, "/tmp/none");
    EXPECT_LT(LIB_Get_Create_ISO_Img_Status(&none), 0);
    EXPECT_LT(LIB_Set_Create_ISO_Img_Status(&none, ISOPROFILE_STATUS_CREATING), 0);
    // The setter fails on a missing profile instead of creating its directory.
    EXPECT_FALSE(exists("/tmp/none"));
}

// The numbers behind the header's names are part of the file format and of the
// C interface: the only test that writes them as numbers.
TEST_F(ConfigFile, StatusAndResultNumbersArePinned) {
    EXPECT_EQ(0, ISOPROFILE_STATUS_NEW);
    EXPECT_EQ(1, ISOPROFILE_STATUS_CREATING);
    EXPECT_EQ(3, ISOPROFILE_STATUS_BUILT);
    EXPECT_EQ(4, ISOPROFILE_STATUS_NO_IMAGE);
    EXPECT_EQ((std::vector<int>{0, -1, -2, -3, -5}),
              (std::vector<int>{ISOPROFILE_OK, ISOPROFILE_ERR_MISSING, ISOPROFILE_ERR_NO_SPACE,
                                ISOPROFILE_ERR_DESTINATION, ISOPROFILE_ERR_BUILD_RUNNING}));
    EXPECT_EQ((std::vector<int>{1, 2, 3}),
              (std::vector<int>{ISOPROFILE_SIZE_CD, ISOPROFILE_SIZE_DVD, ISOPROFILE_SIZE_DVD_DL}));
    LIB_Creat_Iso_Image_Xml_File(file().c_str());
    // Looks at the raw text, because a getter and setter that shared a wrong number would still
    // agree with each other.
    EXPECT_NE(std::string::npos, read_file(file()).find("<creatIsoImgstatus>0<"));
    ASSERT_GE(LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_BUILT), 0);
    EXPECT_NE(std::string::npos, read_file(file()).find("<creatIsoImgstatus>3<"));
}

TEST_F(ConfigFile, BadInputGetsTheFailureResult) {
    int rc;
    IsoImgConf c = read(&rc); // no file
    EXPECT_LT(rc, 0);
    EXPECT_EQ(0x5a5a5a5a, c.creatIsoImgstatus);                       // untouched
    write_file(file(), "<isoimginfo><isoimgiteminfo/></isoimginfo>"); // no item
    read(&rc);
    EXPECT_LT(rc, 0);
    EXPECT_LT(LIB_Get_Iso_image_Conf(nullptr, &info), 0);
    // Both levels are checked: the address of the pointer may be null, and so may the pointer it
    // leads to.
    IsoImgConf *null_conf = nullptr;
    EXPECT_LT(LIB_Get_Iso_image_Conf(&null_conf, &info), 0);
    EXPECT_LT(LIB_Get_Create_ISO_Img_Status(nullptr), 0);
    EXPECT_LT(LIB_Set_Create_ISO_Img_Status(nullptr, ISOPROFILE_STATUS_CREATING), 0);
    // Nothing is returned to compare; the call just has to come back.
    LIB_Creat_Iso_Image_Xml_File(nullptr);
    xmlNode *node = nullptr;
    IsoImgConf *pc = &c;
    // The callbacks are called directly. A null user pointer and a found count of 0 each end in
    // ISOPROFILE_ERR_MISSING before the null document or node is used.
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Read_Content_Iso_Image_Conf(nullptr, 1, &node, nullptr));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Read_Content_Iso_Image_Conf(nullptr, 0, &node, &pc));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Write_Content_Iso_Image_Conf(nullptr, 0, &node, &pc));
    // A profile path that fills its field without a terminator is read no further.
    IsoImgInfo full;
    memset(&full, 'a', sizeof full);
    EXPECT_LT(LIB_Get_Create_ISO_Img_Status(&full), 0);
}

TEST_F(ConfigFile, ANewFileOnAFullVolumeLeavesTheOldOne) {
    Volume &v = volume("HD_a1", 64);
    std::string f = v / "isoimgconf.xml";
    write_file(f, "old");
    sh("cat /dev/zero > " + v / "filler" + " 2>/dev/null; true");
    LIB_Creat_Iso_Image_Xml_File(f.c_str());
    EXPECT_EQ("old", read_file(f));
    // The directory listing also proves that no half-written temporary file stays behind.
    EXPECT_EQ((std::vector<std::string>{"filler", "isoimgconf.xml"}), list_dir(v.path()));
}

// A status write edits a copy beside the file: on a full volume it fails and
// the file stays as it was, even though the support library saves in place.
TEST_F(ConfigFile, AStatusWriteOnAFullVolumeLeavesTheFileWhole) {
    Volume &v = volume("HD_a1", 64);
    // Hides the fixture's info: this profile lies on the small volume, so that its file shares the
    // exhausted space.
    IsoImgInfo info;
    memset(&info, 0, sizeof info);
    snprintf(info.profilePath, sizeof info.profilePath, "%s", v.path().c_str());
    const std::string f = v / "isoimgconf.xml";
    LIB_Creat_Iso_Image_Xml_File(f.c_str());
    const std::string before = read_file(f);
    sh("cat /dev/zero > " + v / "filler" + " 2>/dev/null; true");
    EXPECT_LT(LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_BUILT), 0);
    EXPECT_EQ(before, read_file(f));
    // Reading needs no free space and still finds the status from before the failed write.
    EXPECT_EQ(ISOPROFILE_STATUS_NEW, LIB_Get_Create_ISO_Img_Status(&info));
    EXPECT_EQ((std::vector<std::string>{"filler", "isoimgconf.xml"}), list_dir(v.path()));
}

// INT64_MIN is the hard case: its magnitude is one more than INT64_MAX, so it cannot simply be
// negated in the same type.
TEST(DecimalFormatter, SignedValuesAndLimits) {
    struct Case {
        int64_t v;
        const char *text;
    } cases[] = {{0, "0"},
                 {7, "7"},
                 {-1, "-1"},
                 {10, "10"},
                 {-120, "-120"},
                 {INT32_MAX, "2147483647"},
                 {INT32_MIN, "-2147483648"},
                 {INT64_MAX, "9223372036854775807"},
                 {INT64_MIN, "-9223372036854775808"}};
    for (const Case &c : cases) {
        // The longest text takes a sign, 19 digits and a terminator, 21 bytes in all. The result
        // is read through the returned pointer, not from the start of buf.
        char buf[32];
        EXPECT_STREQ(c.text, isoprofile::format_decimal(c.v, buf));
    }
}

} // namespace

namespace {

// The layouts as this target lays them out (the compiler checks them too).
TEST(RecordLayout, SizesAndOffsetsOnThisTarget) {
    EXPECT_EQ(1624u, sizeof(IsoImgInfo));
    EXPECT_EQ(8u, offsetof(IsoImgInfo, profileId));
    EXPECT_EQ(600u, offsetof(IsoImgInfo, profilePath));
    // Only the path pointer varies in width. It starts at 136 and ends at 140 or 144, and the two
    // 260-byte names after it shift along: 144 + 260 = 404, and 404 + 260 = 664.
    const bool p4 = sizeof(void *) == 4;
    EXPECT_EQ(p4 ? 660u : 664u, sizeof(IsoImgConf));
    EXPECT_EQ(136u, offsetof(IsoImgConf, pIsoImgFilePath));
    EXPECT_EQ(p4 ? 140u : 144u, offsetof(IsoImgConf, isoImgName));
    EXPECT_EQ(p4 ? 400u : 404u, offsetof(IsoImgConf, mntPoint));
}

} // namespace
