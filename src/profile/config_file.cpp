// SPDX-License-Identifier: MIT
// isoimgconf.xml: its creation with the default options, the read and write
// callbacks of the item element, and the creation status.
#include "../core/atomic_file.hpp"
#include "../core/boundary.hpp"
#include "../core/owners.hpp"
#include "isoplatform.h"
#include "profile_internal.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlsave.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace isoprofile;

namespace {

struct DocDeleter {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

const xmlChar *xml_chars(const char *s) {
    return reinterpret_cast<const xmlChar *>(s);
}

// libxml2 2.9 does not check its copies of a new node's name and text: when
// memory runs out a node may come back without them, and the file would hold an
// element without a name or a value. Each node made is therefore read back.
// text null: no children; otherwise one text node holding exactly text.
bool named(const xmlChar *have, const char *want) {
    return have && strcmp(reinterpret_cast<const char *>(have), want) == 0;
}
bool text_of(const xmlNode *children, const char *text) {
    if (!text) return children == nullptr;
    return children && children->type == XML_TEXT_NODE && !children->next &&
           named(children->content, text);
}
bool made_as(const xmlNode *node, const char *name, const char *text) {
    return node && named(node->name, name) && text_of(node->children, text);
}

// Appends a text element whose text is exactly value (no entity parsing); an
// empty value makes an empty element, unless kept_empty (an empty text node).
bool add_text(xmlNode *parent, const char *name, const std::string &value,
              bool kept_empty = false) {
    const char *text = value.empty() && !kept_empty ? nullptr : value.c_str();
    return made_as(xmlNewTextChild(parent, nullptr, xml_chars(name), xml_chars(text)), name, text);
}

bool add_number(xmlNode *parent, const char *name, int32_t v) {
    char buf[32];
    const char *text = format_decimal(v, buf);
    return made_as(xmlNewChild(parent, nullptr, xml_chars(name), xml_chars(text)), name, text);
}

// The eleven children of item, in the order the file keeps them. dest_content
// is the destination as XML content text (its "&" already "&amp;"), dest the
// text it stands for.
bool add_item_children(xmlNode *item, const IsoImgConf &c, const char *dest,
                       const char *dest_content) {
    const bool has_dest = dest_content && *dest_content;
    return add_number(item, "creatIsoImgstatus", c.creatIsoImgstatus) &&
           add_number(item, "lmtSize", c.lmtSize) &&
           add_text(item, "rockRidge", field(c.rockRidge)) &&
           add_text(item, "link", field(c.link)) && add_text(item, "udf", field(c.udf)) &&
           add_text(item, "jolietLong", field(c.jolietLong)) &&
           add_text(item, "allowLimitedSize", field(c.allowLimitedSize)) &&
           add_text(item, "jolietCharset", field(c.jolietCharset)) &&
           made_as(xmlNewChild(item, nullptr, xml_chars("pIsoImgFilePath"),
                               has_dest ? xml_chars(dest_content) : nullptr),
                   "pIsoImgFilePath", has_dest ? dest : nullptr) &&
           add_text(item, "isoImgName", field(c.isoImgName)) &&
           add_text(item, "mntPoint", field(c.mntPoint), true);
}

// Collects libxml2's formatted output; -1 (an output error) when memory runs out.
int append_output(void *context, const char *data, int len) {
    try {
        static_cast<std::string *>(context)->append(data, static_cast<size_t>(len));
        return len;
    } catch (...) {
        return -1;
    }
}

// The document formatted in memory (libxml2's formatted output, UTF-8) and
// written whole through the atomic writer; whether it was written. Output cut
// short by a failed allocation is an error of the buffer, so it is never saved.
bool save_document(xmlDoc *doc, const char *path) {
    std::string text;
    xmlCharEncodingHandler *utf8 = xmlFindCharEncodingHandler("UTF-8");
    xmlOutputBuffer *out = xmlOutputBufferCreateIO(append_output, nullptr, &text, utf8);
    if (!out) {
        xmlCharEncCloseFunc(utf8);
        return false;
    }
    if (xmlSaveFormatFileTo(out, doc, "UTF-8", 1) < 0 || text.empty()) return false;
    return replace_file(path, text.data(), text.size(), 0644);
}

IsoImgConf *record_of(void *user) {
    return user ? *static_cast<IsoImgConf **>(user) : nullptr;
}

} // namespace

namespace isoprofile {

bool write_default_config(const char *path) {
    IsoImgConf conf = kDefaultConf;
    std::unique_ptr<xmlDoc, DocDeleter> doc(xmlNewDoc(xml_chars("1.0")));
    if (!doc) return false;
    doc->encoding = xmlStrdup(xml_chars("UTF-8"));
    if (!doc->encoding) return false;
    xmlNode *root = xmlNewNode(nullptr, xml_chars("isoimginfo"));
    if (!root) return false;
    xmlDocSetRootElement(doc.get(), root);
    xmlAttr *version = xmlNewProp(root, xml_chars("version"), xml_chars("0.0"));
    if (!made_as(root, "isoimginfo", nullptr) || !version || !named(version->name, "version") ||
        !text_of(version->children, "0.0"))
        return false;
    xmlNode *common = xmlNewChild(root, nullptr, xml_chars("common"), nullptr);
    if (!made_as(common, "common", nullptr)) return false;
    if (!made_as(xmlNewChild(common, nullptr, xml_chars("count"), nullptr), "count", nullptr))
        return false;
    xmlNode *items = xmlNewChild(root, nullptr, xml_chars("isoimgiteminfo"), nullptr);
    if (!made_as(items, "isoimgiteminfo", nullptr)) return false;
    xmlNode *item = xmlNewChild(items, nullptr, xml_chars("item"), nullptr);
    if (!made_as(item, "item", nullptr)) return false;
    if (!add_item_children(item, conf, nullptr, nullptr)) return false;
    return save_document(doc.get(), path);
}

} // namespace isoprofile

extern "C" void LIB_Creat_Iso_Image_Xml_File(const char *path) {
    if (!path || !*path) return;
    guarded_void([&] { write_default_config(path); });
}

namespace {

// The record filled from the item element; everything is read first, so that a
// failed allocation leaves the record untouched.
int read_item(xmlDoc *doc, xmlNode *item, IsoImgConf &c) {
    auto text = [&](const char *name, const char *def) {
        return HeapText(LIB_Xml_Get_Node_Content(doc, item, name, def));
    };
    HeapText status = text("creatIsoImgstatus", "0"), size = text("lmtSize", "2"),
             rr = text("rockRidge", kDefaultConf.rockRidge), link = text("link", kDefaultConf.link),
             udf = text("udf", kDefaultConf.udf), jl = text("jolietLong", kDefaultConf.jolietLong),
             als = text("allowLimitedSize", kDefaultConf.allowLimitedSize),
             jc = text("jolietCharset", kDefaultConf.jolietCharset),
             dest = text("pIsoImgFilePath", nullptr), name = text("isoImgName", ""),
             mnt = text("mntPoint", "");
    if (!status || !size || !rr || !link || !udf || !jl || !als || !jc || !name || !mnt)
        return ISOPROFILE_ERR_MISSING;
    c.creatIsoImgstatus = to_int32(status.get());
    c.lmtSize = to_int32(size.get());
    copy_cut(c.rockRidge, rr.get());
    copy_cut(c.link, link.get());
    copy_cut(c.udf, udf.get());
    copy_cut(c.jolietLong, jl.get());
    copy_cut(c.allowLimitedSize, als.get());
    copy_cut(c.jolietCharset, jc.get());
    c.pIsoImgFilePath = dest.release();
    copy_cut(c.isoImgName, name.get());
    copy_cut(c.mntPoint, mnt.get());
    return ISOPROFILE_XML_READ;
}

// The item element rebuilt from the record. A text the file cannot hold would
// leave it unreadable: the document then stays as it is.
int write_item(xmlNode *item, IsoImgConf &c) {
    for (const std::string &t : {field(c.rockRidge), field(c.link), field(c.udf),
                                 field(c.jolietLong), field(c.allowLimitedSize),
                                 field(c.jolietCharset), field(c.isoImgName), field(c.mntPoint)})
        if (!config_can_hold(t.c_str())) return ISOPROFILE_ERR_MISSING;
    if (!config_can_hold(c.pIsoImgFilePath)) return ISOPROFILE_ERR_MISSING;
    HeapText dest;
    if (c.pIsoImgFilePath) {
        dest.reset(LIB_Velto_Strdup_Replace_Str(c.pIsoImgFilePath, "&", "&amp;"));
        if (!dest) return ISOPROFILE_ERR_MISSING;
    }
    LIB_Xml_Del_List_Node(item->children);
    if (!add_item_children(item, c, c.pIsoImgFilePath, dest.get())) return ISOPROFILE_ERR_MISSING;
    if (dest) {
        std::free(c.pIsoImgFilePath);
        c.pIsoImgFilePath = dest.release();
    }
    return ISOPROFILE_XML_SAVE;
}

} // namespace

extern "C" int LIB_Read_Content_Iso_Image_Conf(xmlDoc *doc, int found, xmlNode **node, void *user) {
    IsoImgConf *c = record_of(user);
    if (!c || !found || !node || !*node) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&] { return read_item(doc, *node, *c); });
}

extern "C" int LIB_Write_Content_Iso_Image_Conf(xmlDoc * /*doc*/, int found, xmlNode **node,
                                                void *user) {
    IsoImgConf *c = record_of(user);
    if (!c || !found || !node || !*node) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&] { return write_item(*node, *c); });
}

extern "C" int LIB_Get_Iso_image_Conf(IsoImgConf **conf, const IsoImgInfo *info) {
    if (!conf || !*conf || !info) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&] {
        return LIB_Xml_Edit_Node_Content(files::files_of(*info).config().c_str(), kItemPath,
                                         LIB_Read_Content_Iso_Image_Conf, conf);
    });
}

extern "C" int LIB_Get_Create_ISO_Img_Status(const IsoImgInfo *info) {
    if (!info) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&] {
        char buf[8] = "0";
        int rc = LIB_Get_Xml_One_Node_Str_Value(files::files_of(*info).config().c_str(),
                                                kStatusPath, buf, sizeof buf);
        if (rc < 0) return rc;
        return static_cast<int>(to_int32(buf));
    });
}

int isoprofile::set_status_reading(const IsoImgInfo &info, int status, ConfigRead &as_written) {
    char buf[8];
    if (snprintf(buf, sizeof buf, "%d", status) >= static_cast<int>(sizeof buf))
        return ISOPROFILE_ERR_MISSING;
    return edit_beside(files::files_of(info).config(), [&](const char *copy) {
        as_written = read_config(copy);
        if (!as_written.ok()) return ISOPROFILE_ERR_MISSING;
        return LIB_Set_Xml_One_Node_Str_Value(copy, kStatusPath, buf);
    });
}

extern "C" int LIB_Set_Create_ISO_Img_Status(const IsoImgInfo *info, int status) {
    if (!info) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&] {
        // The getter reads at most 7 characters; a longer value could not be read back.
        char buf[8];
        if (snprintf(buf, sizeof buf, "%d", status) >= static_cast<int>(sizeof buf))
            return ISOPROFILE_ERR_MISSING;
        return edit_beside(files::files_of(*info).config(), [&](const char *copy) {
            return LIB_Set_Xml_One_Node_Str_Value(copy, kStatusPath, buf);
        });
    });
}
