// SPDX-License-Identifier: MIT
// XML file access by absolute element path, with callbacks.
// Files are parsed without network access and without entity substitution, and
// saved in place.
#include "isoplatform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DocDeleter {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

// Configuration files are small; anything larger is not one of them.
constexpr size_t kMaxFileSize = 4 << 20;

// The file is read here and parsed from memory: libxml2's own file reader would
// also decompress gzip and xz data, a way to make a small file expand without limit.
DocPtr parse(const char *file) {
    if (!file || !*file) return nullptr;
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::string data;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || data.size() + static_cast<size_t>(n) > kMaxFileSize) {
            close(fd);
            return nullptr;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // Under memory exhaustion libxml2 can hand back a document that stops where an
    // allocation failed; read and saved, it would lose the rest of the file.
    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> ctxt(xmlNewParserCtxt(),
                                                                    xmlFreeParserCtxt);
    if (!ctxt) return nullptr;
    DocPtr doc(xmlCtxtReadMemory(ctxt.get(), data.data(), static_cast<int>(data.size()), file,
                                 nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (doc && (!ctxt->wellFormed || ctxt->errNo == XML_ERR_NO_MEMORY)) doc.reset();
    return doc;
}

bool is_element(const xmlNode *n, const char *name, size_t len) {
    return n->type == XML_ELEMENT_NODE && strlen(reinterpret_cast<const char *>(n->name)) == len &&
           strncmp(reinterpret_cast<const char *>(n->name), name, len) == 0;
}

// First element on the absolute path "/a/b/c", or null.
xmlNode *find(xmlDoc *doc, const char *xpath) {
    if (!doc || !xpath || *xpath != '/') return nullptr;
    xmlNode *level = doc->children; // the document's top-level nodes
    xmlNode *found = nullptr;
    const char *p = xpath;
    while (*p == '/') {
        ++p;
        size_t len = strcspn(p, "/");
        if (len == 0) return nullptr;
        found = nullptr;
        for (xmlNode *n = level; n; n = n->next) {
            if (is_element(n, p, len)) {
                found = n;
                break;
            }
        }
        if (!found) return nullptr;
        level = found->children;
        p += len;
    }
    return found;
}

// Text of the element: its text and CDATA descendants. References to entities other
// than the predefined ones are not expanded.
void collect_text(const xmlNode *n, std::string &out) {
    for (const xmlNode *c = n->children; c; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out += reinterpret_cast<const char *>(c->content);
        else if (c->type == XML_ELEMENT_NODE)
            collect_text(c, out);
    }
}

// Saves in place. The library that calls this makes its own writes atomic (it
// edits a private copy and renames it), so the contract asks no more of a save.
int save(xmlDoc *doc, const char *file) {
    xmlChar *mem = nullptr;
    int len = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &len, "UTF-8", 1);
    if (!mem || len <= 0) {
        xmlFree(mem);
        return -1;
    }
    std::unique_ptr<xmlChar, decltype(xmlFree)> owner(mem, xmlFree);
    int fd = open(file, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return -1;
    const char *p = reinterpret_cast<const char *>(mem);
    size_t left = static_cast<size_t>(len);
    bool ok = true;
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    ok = (close(fd) == 0) && ok;
    return ok ? 0 : -1;
}

} // namespace

extern "C" int LIB_Xml_Edit_Node_Content(const char *file, const char *xpath,
                                         LIB_Xml_Edit_Callback cb, void *user) {
    if (!cb) return -1;
    try {
        DocPtr doc = parse(file);
        if (!doc) return -1;
        xmlNode *node = find(doc.get(), xpath);
        if (!node) return -1; // nothing matched: the callback would only refuse
        int rc = cb(doc.get(), 1, &node, user);
        if (rc < 0) return rc;
        if (rc == 2 && save(doc.get(), file) != 0) return -1;
        return rc;
    } catch (...) {
        return -1;
    }
}

extern "C" char *LIB_Xml_Get_Node_Content(xmlDoc * /*doc*/, xmlNode *node, const char *child,
                                          const char *def) {
    try {
        if (node && child) {
            size_t len = strlen(child);
            for (xmlNode *c = node->children; c; c = c->next) {
                if (!is_element(c, child, len)) continue;
                std::string text;
                collect_text(c, text);
                return strdup(text.c_str());
            }
        }
        return def ? strdup(def) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

extern "C" int LIB_Xml_Del_List_Node(xmlNode *node) {
    while (node) {
        xmlNode *next = node->next;
        xmlUnlinkNode(node);
        xmlFreeNode(node);
        node = next;
    }
    return 0;
}

extern "C" int LIB_Get_Xml_One_Node_Str_Value(const char *file, const char *xpath, char *buf,
                                              size_t size) {
    if (!buf || size == 0) return -1;
    try {
        DocPtr doc = parse(file);
        xmlNode *node = find(doc.get(), xpath);
        if (!node) return -1;
        std::string text;
        collect_text(node, text);
        size_t n = text.size() < size - 1 ? text.size() : size - 1;
        memcpy(buf, text.data(), n);
        buf[n] = '\0';
        return 0;
    } catch (...) {
        return -1;
    }
}

extern "C" int LIB_Set_Xml_One_Node_Str_Value(const char *file, const char *xpath,
                                              const char *text) {
    // A text that is not UTF-8, or holds characters XML forbids, would make the
    // saved file unreadable.
    if (!text || !xmlCheckUTF8(reinterpret_cast<const xmlChar *>(text))) return -1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p < 0x20 && *p != '\t' && *p != '\n') return -1;
    try {
        DocPtr doc = parse(file);
        xmlNode *node = find(doc.get(), xpath);
        if (!node) return -1;
        LIB_Xml_Del_List_Node(node->children);
        xmlNode *t = xmlNewText(reinterpret_cast<const xmlChar *>(text));
        if (!t || !xmlAddChild(node, t)) {
            xmlFreeNode(t);
            return -1;
        }
        return save(doc.get(), file);
    } catch (...) {
        return -1;
    }
}
