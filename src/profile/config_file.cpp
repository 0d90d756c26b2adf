// SPDX-License-Identifier: MIT
// isoimgconf.xml: its creation with the default options, the read and write
// callbacks of the item element, and the creation status.
#include "../shell/boundary.hpp"
#include "../shell/heap_text.hpp"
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

const xmlChar *X(const char *s) {
    return reinterpret_cast<const xmlChar *>(s);
}

// Appends a text element whose text is exactly value (no entity parsing).
bool add_text(xmlNode *parent, const char *name, const char *value) {
    return xmlNewTextChild(parent, nullptr, X(name), value && *value ? X(value) : nullptr);
}

bool add_number(xmlNode *parent, const char *name, int32_t v) {
    char buf[32];
    return xmlNewChild(parent, nullptr, X(name), X(format_decimal(v, buf)));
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
           xmlNewChild(item, nullptr, X("pIsoImgFilePath"),
                       dest_content && *dest_content ? X(dest_content) : nullptr) &&
           add_text(item, "isoImgName", field(c.isoImgName).c_str()) &&
           xmlNewTextChild(item, nullptr, X("mntPoint"), X(field(c.mntPoint).c_str()));
}

// Saves through a temporary file renamed over path, so that a crash or a full
// volume leaves the old file or the new one. The document is formatted in memory
// (libxml2's formatted output, UTF-8) and written whole.
void save_atomic(xmlDoc *doc, const char *path) {
    xmlChar *mem = nullptr;
    int len = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &len, "UTF-8", 1);
    std::unique_ptr<xmlChar, void (*)(void *)> text(mem, [](void *p) { xmlFree(p); });
    if (!mem || len <= 0) return;
    std::string tmp = path;
    size_t slash = tmp.find_last_of('/');
    tmp.insert(slash == std::string::npos ? 0 : slash + 1, ".");
    tmp += ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return;
    fchmod(fd, 0644);
    const char *p = reinterpret_cast<const char *>(mem);
    size_t left = static_cast<size_t>(len);
    bool ok = true;
    while (ok && left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) {
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) unlink(tmp.c_str());
}

IsoImgConf *record_of(void *user) {
    return user ? *static_cast<IsoImgConf **>(user) : nullptr;
}

} // namespace

extern "C" void LIB_Creat_Iso_Image_Xml_File(const char *path) {
    if (!path || !*path) return;
    guarded_void([&] {
        IsoImgConf conf = kDefaultConf;
        std::unique_ptr<xmlDoc, DocDeleter> doc(xmlNewDoc(X("1.0")));
        if (!doc) return;
        doc->encoding = xmlStrdup(X("UTF-8"));
        xmlNode *root = xmlNewNode(nullptr, X("isoimginfo"));
        if (!root) return;
        xmlDocSetRootElement(doc.get(), root);
        if (!xmlNewProp(root, X("version"), X("0.0"))) return;
        xmlNode *common = xmlNewChild(root, nullptr, X("common"), nullptr);
        xmlNode *items = xmlNewChild(root, nullptr, X("isoimgiteminfo"), nullptr);
        xmlNode *item = items ? xmlNewChild(items, nullptr, X("item"), nullptr) : nullptr;
        if (!common || !item || !xmlNewChild(common, nullptr, X("count"), nullptr)) return;
        if (!add_item_children(item, conf, nullptr)) return;
        save_atomic(doc.get(), path);
    });
}

extern "C" int LIB_Read_Content_Iso_Image_Conf(xmlDoc *doc, int found, xmlNode **node, void *user) {
    IsoImgConf *c = record_of(user);
    if (!c || !found || !node || !*node) return -1;
    return guarded(-1, [&] {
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
            return -1;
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
        return 1;
    });
}

extern "C" int LIB_Write_Content_Iso_Image_Conf(xmlDoc * /*doc*/, int found, xmlNode **node,
                                                void *user) {
    IsoImgConf *c = record_of(user);
    if (!c || !found || !node || !*node) return -1;
    // A text the file cannot hold would leave it unreadable: the document stays as it is.
    return guarded(-1, [&] {
        for (const std::string &t :
             {field(c->rockRidge), field(c->link), field(c->udf), field(c->jolietLong),
              field(c->allowLimitedSize), field(c->jolietCharset), field(c->isoImgName),
              field(c->mntPoint)})
            if (!xml_storable(t.c_str())) return -1;
        if (!xml_storable(c->pIsoImgFilePath)) return -1;
        xmlNode *item = *node;
        HeapText dest;
        if (c->pIsoImgFilePath) {
            dest.reset(LIB_Velto_Strdup_Replace_Str(c->pIsoImgFilePath, "&", "&amp;"));
            if (!dest) return -1;
        }
        LIB_Xml_Del_List_Node(item->children);
        if (!add_item_children(item, *c, dest.get())) return -1;
        if (dest) {
            std::free(c->pIsoImgFilePath);
            c->pIsoImgFilePath = dest.release();
        }
        return 2;
    });
}

extern "C" int LIB_Get_Iso_image_Conf(IsoImgConf **conf, const IsoImgInfo *info) {
    if (!conf || !*conf || !info) return -1;
    return guarded(-1, [&] {
        return LIB_Xml_Edit_Node_Content(config_file_path(*info).c_str(), kItemPath,
                                         LIB_Read_Content_Iso_Image_Conf, conf);
    });
}

extern "C" int LIB_Get_Create_ISO_Img_Status(const IsoImgInfo *info) {
    if (!info) return -1;
    return guarded(-1, [&] {
        char buf[8] = "0";
        int rc = LIB_Get_Xml_One_Node_Str_Value(config_file_path(*info).c_str(), kStatusPath, buf,
                                                sizeof buf);
        if (rc < 0) return rc;
        return static_cast<int>(to_int32(buf));
    });
}

extern "C" int LIB_Set_Create_ISO_Img_Status(const IsoImgInfo *info, int status) {
    if (!info) return -1;
    return guarded(-1, [&] {
        // The getter reads at most 7 characters; a longer value could not be read back.
        char buf[8];
        if (snprintf(buf, sizeof buf, "%d", status) >= static_cast<int>(sizeof buf)) return -1;
        return LIB_Set_Xml_One_Node_Str_Value(config_file_path(*info).c_str(), kStatusPath, buf);
    });
}
