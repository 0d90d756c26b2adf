// SPDX-License-Identifier: MIT
#include "core/owners.hpp"
#include "isoplatform.h"
#include "support/sandbox.hpp"

#include <libxml/tree.h>
#include <sys/stat.h>

using isoprofile::HeapText;
using namespace testsupport;

namespace {

// Exercises reading, setting and editing single XML nodes by absolute path, and the helpers that
// work on an already parsed tree. Most tests write a small document to /tmp, call the platform
// function and then check both its result and the file left behind. The edit function takes a
// callback that receives the node found and decides by its return value whether the document is
// saved: 1 leaves the file alone, 2 writes it and a negative value is a failure.
class XmlAccess : public SandboxTest {};

const char kDoc[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<r><a><b>one &amp; two</b><c/></a><a><b>second</b></a></r>\n";

TEST_F(XmlAccess, GetAndSetByAbsolutePath) {
    write_file("/tmp/x.xml", kDoc);
    char buf[8] = "keep";
    // The path matches a node in both <a> elements and the first one wins. Its decoded text has
    // nine characters, of which seven fit beside the terminator.
    EXPECT_EQ(0, LIB_Get_Xml_One_Node_Str_Value("/tmp/x.xml", "/r/a/b", buf, sizeof buf));
    EXPECT_STREQ("one & t", buf); // cut to the buffer
    strcpy(buf, "keep");
    EXPECT_LT(LIB_Get_Xml_One_Node_Str_Value("/tmp/x.xml", "/r/a/z", buf, sizeof buf), 0);
    EXPECT_LT(LIB_Get_Xml_One_Node_Str_Value("/tmp/none.xml", "/r/a/b", buf, sizeof buf), 0);
    EXPECT_STREQ("keep", buf);
    // Markup characters must be escaped on the way into the file, or the read below could not
    // return the same three characters.
    EXPECT_EQ(0, LIB_Set_Xml_One_Node_Str_Value("/tmp/x.xml", "/r/a/c", "<&>"));
    char big[64];
    EXPECT_EQ(0, LIB_Get_Xml_One_Node_Str_Value("/tmp/x.xml", "/r/a/c", big, sizeof big));
    EXPECT_STREQ("<&>", big);
    EXPECT_NE(std::string::npos, read_file("/tmp/x.xml").find("<b>second</b>"));
    EXPECT_LT(LIB_Set_Xml_One_Node_Str_Value("/tmp/none.xml", "/r/a/c", "x"), 0);
    EXPECT_FALSE(exists("/tmp/none.xml"));
}

TEST_F(XmlAccess, EntitiesAreNotExpandedAndNothingIsFetched) {
    write_file("/tmp/e.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY a \"aaaa\">"
                             "<!ENTITY ext SYSTEM \"file:///etc/hostname\">]>\n"
                             "<r><v>x&a;&ext;y</v></r>\n");
    char buf[260];
    // References to entities the document declares add nothing to the value, be they internal or
    // external; the text around them stays.
    EXPECT_EQ(0, LIB_Get_Xml_One_Node_Str_Value("/tmp/e.xml", "/r/v", buf, sizeof buf));
    EXPECT_STREQ("xy", buf);
    // Nested expansion is refused by the parser: the read fails, nothing grows.
    write_file("/tmp/e.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">"
                             "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                             "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>\n"
                             "<r><v>x&c;y</v></r>\n");
    int rc = LIB_Get_Xml_One_Node_Str_Value("/tmp/e.xml", "/r/v", buf, sizeof buf);
    // Expanded in full, c would be 10 * 10 * 10 = 1000 letters. Both a refused read and a value
    // without the entity are accepted, but no expanded text.
    EXPECT_TRUE(rc < 0 || std::string(buf) == "xy") << buf;
}

// Replaces the node's text with the string in user and asks for a save. xmlNodeSetContent expects
// escaped text, so callers pass strings without markup characters.
int change(xmlDoc *, int found, xmlNode **node, void *user) {
    if (!found || !user) return -1;
    xmlNodeSetContent(*node, reinterpret_cast<const xmlChar *>(static_cast<const char *>(user)));
    return 2;
}

int only_read(xmlDoc *, int found, xmlNode **, void *) {
    return found ? 1 : -1;
}

TEST_F(XmlAccess, EditSavesOnlyWhenTheCallbackAsks) {
    write_file("/tmp/x.xml", kDoc);
    EXPECT_EQ(1, LIB_Xml_Edit_Node_Content("/tmp/x.xml", "/r/a/c", only_read, nullptr));
    // The comparison is byte for byte, so even a save that merely changed the formatting would
    // show.
    EXPECT_EQ(kDoc, read_file("/tmp/x.xml"));
    EXPECT_EQ(2, LIB_Xml_Edit_Node_Content("/tmp/x.xml", "/r/a/c", change, (void *)"new"));
    char buf[16];
    LIB_Get_Xml_One_Node_Str_Value("/tmp/x.xml", "/r/a/c", buf, sizeof buf);
    EXPECT_STREQ("new", buf);
    EXPECT_LT(LIB_Xml_Edit_Node_Content("/tmp/x.xml", "/r/q", change, (void *)"x"), 0);
    EXPECT_LT(LIB_Xml_Edit_Node_Content("/tmp/x.xml", "/r/a/c", change, nullptr), 0);
    EXPECT_LT(LIB_Xml_Edit_Node_Content("/tmp/none.xml", "/r", only_read, nullptr), 0);
    write_file("/tmp/bad.xml", "<r><a>");
    EXPECT_LT(LIB_Xml_Edit_Node_Content("/tmp/bad.xml", "/r", only_read, nullptr), 0);
}

// A save that cannot be written says so (the library's own writes keep the old
// file whole; the platform's save is a plain one).
TEST_F(XmlAccess, ASaveOnAFullVolumeFails) {
    Volume &v = volume("HD_a1", 64);
    std::string file = v / "conf.xml";
    write_file(file, kDoc);
    // Fill every block that is left.
    sh("cat /dev/zero > " + v / "filler" + " 2>/dev/null; true");
    // 204800 bytes exceed the whole 64 KiB volume, so the save cannot succeed even if the space of
    // the old file is given back first.
    std::string big(200 * 1024, 'x');
    EXPECT_LT(LIB_Set_Xml_One_Node_Str_Value(file.c_str(), "/r/a/c", big.c_str()), 0);
    EXPECT_LT(LIB_Xml_Edit_Node_Content(file.c_str(), "/r/a/c", change, (void *)big.c_str()), 0);
}

TEST_F(XmlAccess, ChildContentAndListRemoval) {
    write_file("/tmp/x.xml", kDoc);
    xmlDoc *doc = xmlReadFile("/tmp/x.xml", nullptr, 0);
    ASSERT_NE(nullptr, doc);
    // The first child is the <a> element itself only because kDoc has no white space between the
    // tags; blanks would be text nodes here.
    xmlNode *a = xmlDocGetRootElement(doc)->children;
    HeapText b(LIB_Xml_Get_Node_Content(doc, a, "b", "def"));
    EXPECT_STREQ("one & two", b.get());
    HeapText c(LIB_Xml_Get_Node_Content(doc, a, "c", "def"));
    EXPECT_STREQ("", c.get()); // present but empty
    HeapText z(LIB_Xml_Get_Node_Content(doc, a, "z", "def"));
    EXPECT_STREQ("def", z.get());
    EXPECT_EQ(nullptr, LIB_Xml_Get_Node_Content(doc, a, "z", nullptr));
    // Removes the given node and the siblings after it. The parent's child pointer must be cleared
    // too, since xmlFreeDoc walks the tree afterwards.
    LIB_Xml_Del_List_Node(a->children);
    EXPECT_EQ(nullptr, a->children);
    xmlFreeDoc(doc);
}

} // namespace
