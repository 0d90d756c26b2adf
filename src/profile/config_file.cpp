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
#include <fcntl.h>
#include <libxml/tree.h>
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

// Appends a text element whose text is exactly value (no entity parsing).
bool add_text(xmlNode *parent, const char *name, const char *value) {
    return xmlNewTextChild(parent, nullptr, xml_chars(name),
                           value && *value ? xml_chars(value) : nullptr);
}

bool add_number(xmlNode *parent, const char *name, int32_t v) {
    char buf[32];
    return xmlNewChild(parent, nullptr, xml_chars(name), xml_chars(format_decimal(v, buf)));
}

// The eleven children of item, in the order the file keeps them.
bool add_item_children(xmlNode *item, const IsoImgConf &c, const char *dest_content) {
    return add_number(item, "creatIsoImgstatus", c.creatIsoImgstatus) &&
           add_number(item, "lmtSize", c.lmtSize) &&
           add_text(item, "rockRidge", field(c.rockRidge).c_str()) &&
           add_text(item, "link", field(c.link).c_str()) &&
           add_text(item, "udf", field(c.udf).c_str()) &&
           add_text(item, "jolietLong", field(c.jolietLong).c_str()) &&
           add_text(item, "allowLimitedSize", field(c.allowLimitedSize).c_str()) &&
           add_text(item, "jolietCharset", field(c.jolietCharset).c_str()) &&
           // The destination is XML content text: its "&" are already "&amp;".
           xmlNewChild(item, nullptr, xml_chars("pIsoImgFilePath"),
                       dest_content && *dest_content ? xml_chars(dest_content) : nullptr) &&
           add_text(item, "isoImgName", field(c.isoImgName).c_str()) &&
           xmlNewTextChild(item, nullptr, xml_chars("mntPoint"),
                           xml_chars(field(c.mntPoint).c_str()));
}

// The document formatted in memory (libxml2's formatted output, UTF-8) and
// written whole through the atomic writer.
void save_document(xmlDoc *doc, const char *path) {
    xmlChar *mem = nullptr;
    int len = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &len, "UTF-8", 1);
    std::unique_ptr<xmlChar, void (*)(void *)> text(mem, [](void *p) { xmlFree(p); });
    if (!mem || len <= 0) return;
    replace_file(path, mem, static_cast<size_t>(len), 0644);
}

IsoImgConf *record_of(void *user) {
    return user ? *static_cast<IsoImgConf **>(user) : nullptr;
}

} // namespace

extern "C" void LIB_Creat_Iso_Image_Xml_File(const char *path) {
    if (!path || !*path) return;
    guarded_void([&] {
        IsoImgConf conf = kDefaultConf;
        std::unique_ptr<xmlDoc, DocDeleter> doc(xmlNewDoc(xml_chars("1.0")));
        if (!doc) return;
        doc->encoding = xmlStrdup(xml_chars("UTF-8"));
        xmlNode *root = xmlNewNode(nullptr, xml_chars("isoimginfo"));
        if (!root) return;
        xmlDocSetRootElement(doc.get(), root);
        if (!xmlNewProp(root, xml_chars("version"), xml_chars("0.0"))) return;
        xmlNode *common = xmlNewChild(root, nullptr, xml_chars("common"), nullptr);
        xmlNode *items = xmlNewChild(root, nullptr, xml_chars("isoimgiteminfo"), nullptr);
        xmlNode *item = items ? xmlNewChild(items, nullptr, xml_chars("item"), nullptr) : nullptr;
        if (!common || !item || !xmlNewChild(common, nullptr, xml_chars("count"), nullptr)) return;
        if (!add_item_children(item, conf, nullptr)) return;
        save_document(doc.get(), path);
    });
}

extern "C" int LIB_Read_Content_Iso_Image_Conf(xmlDoc *doc, int found, xmlNode **node, void *user) {
    IsoImgConf *c = record_of(user);
    if (!c || !found || !node || !*node) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&] {
        xmlNode *item = *node;
        auto text = [&](const char *name, const char *def) {
            return HeapText(LIB_Xml_Get_Node_Content(doc, item, name, def));
        };
        // Read everything first, so that a failed allocation leaves the record untouched.
        HeapText status = text("creatIsoImgstatus", "0"), size = text("lmtSize", "2"),
                 rr = text("rockRidge", kDefaultConf.rockRidge),
                 link = text("link", kDefaultConf.link), udf = text("udf", kDefaultConf.udf),
                 jl = text("jolietLong", kDefaultConf.jolietLong),
                 als = text("allowLimitedSize", kDefaultConf.allowLimitedSize),
                 jc = text("jolietCharset", kDefaultConf.jolietCharset),
                 dest = text("pIsoImgFilePath", nullptr), name = text("isoImgName", ""),
                 mnt = text("mntPoint", "");
        if (!status || !size || !rr || !link || !udf || !jl || !als || !jc || !name || !mnt)
            return ISOPROFILE_ERR_MISSING;
        c->creatIsoImgstatus = to_int32(status.get());
        c->lmtSize = to_int32(size.get());
        copy_cut(c->rockRidge, rr.get());
        copy_cut(c->link, link.get());
        copy_cut(c->udf, udf.get());
        copy_cut(c->jolietLong, jl.get());
        copy_cut(c->allowLimitedSize, als.get());
        copy_cut(c->jolietCharset, jc.get());
        c->pIsoImgFilePath = dest.release();
        copy_cut(c->isoImgName, name.get());
        copy_cut(c->mntPoint, mnt.get());
        return ISOPROFILE_XML_READ;
    });
}

extern "C" int LIB_Write_Content_Iso_Image_Conf(xmlDoc * /*doc*/, int found, xmlNode **node,
                                                void *user) {
    IsoImgConf *c = record_of(user);
    if (!c || !found || !node || !*node) return ISOPROFILE_ERR_MISSING;
    // A text the file cannot hold would leave it unreadable: the document stays as it is.
    return guarded(ISOPROFILE_ERR_MISSING, [&] {
        for (const std::string &t :
             {field(c->rockRidge), field(c->link), field(c->udf), field(c->jolietLong),
              field(c->allowLimitedSize), field(c->jolietCharset), field(c->isoImgName),
              field(c->mntPoint)})
            if (!xml_storable(t.c_str())) return ISOPROFILE_ERR_MISSING;
        if (!xml_storable(c->pIsoImgFilePath)) return ISOPROFILE_ERR_MISSING;
        xmlNode *item = *node;
        HeapText dest;
        if (c->pIsoImgFilePath) {
            dest.reset(LIB_Velto_Strdup_Replace_Str(c->pIsoImgFilePath, "&", "&amp;"));
            if (!dest) return ISOPROFILE_ERR_MISSING;
        }
        LIB_Xml_Del_List_Node(item->children);
        if (!add_item_children(item, *c, dest.get())) return ISOPROFILE_ERR_MISSING;
        if (dest) {
            std::free(c->pIsoImgFilePath);
            c->pIsoImgFilePath = dest.release();
        }
        return ISOPROFILE_XML_SAVE;
    });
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
