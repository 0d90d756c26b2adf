/* SPDX-License-Identifier: MIT */
/*
 * isoplatform: the appliance support-library contract that libisoprofile calls.
 *
 * This library stands in for the appliance's general utility, XML access and
 * image support libraries; on the appliance those replace it without a change to
 * libisoprofile. Text results are heap texts released with free().
 */
#ifndef ISOPLATFORM_H
#define ISOPLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(ISOPLATFORM_BUILDING) && defined(__GNUC__)
#define ISOPLATFORM_API __attribute__((visibility("default")))
#else
#define ISOPLATFORM_API
#endif

#if defined(__GNUC__)
#define ISOPLATFORM_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ISOPLATFORM_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct _xmlDoc;
struct _xmlNode;
struct stat;
struct FTW;

/* Text given when the interface has no readable hardware address. */
#define ISOPLATFORM_MAC_FALLBACK "000000000000"

/* Runs the formatted command with /bin/sh -c and waits. Exit status of the shell;
 * -1 when the shell cannot be started or is killed by a signal. */
ISOPLATFORM_API int LIB_Velto_System(const char *fmt, ...) ISOPLATFORM_PRINTF(1, 2);
/* Stream of the formatted command's output (mode "r"), closed with pclose(); or NULL. */
ISOPLATFORM_API FILE *LIB_Velto_Popen(const char *mode, const char *fmt, ...)
    ISOPLATFORM_PRINTF(2, 3);

ISOPLATFORM_API char *LIB_Velto_Strdup(const char *text);
ISOPLATFORM_API char *LIB_Velto_Strdup_Printf(const char *fmt, ...) ISOPLATFORM_PRINTF(1, 2);
/* Every occurrence of search replaced left to right; inserted text not rescanned.
 * NULL text gives NULL. */
ISOPLATFORM_API char *LIB_Velto_Strdup_Replace_Str(const char *text, const char *search,
                                                   const char *replacement);
/* Zero-filled block, or NULL. */
ISOPLATFORM_API void *LIB_Velto_Malloc(size_t size);
/* Value of the leading decimal digits (saturating at UINT64_MAX); 0 for none. */
ISOPLATFORM_API uint64_t LIB_Velto_Strtoull(const char *text);

typedef int (*LIB_Velto_Nftw_Callback)(const char *path, const struct stat *st, int type,
                                       struct FTW *ftw, void *user);
/* nftw-style walk with a user pointer, root first, directories before their contents.
 * flags: FTW_PHYS (links reported, not followed). A non-zero callback result ends
 * the walk and is returned; otherwise 0, or -1 when the root cannot be walked. */
ISOPLATFORM_API int LIB_Velto_Nftw(const char *root, LIB_Velto_Nftw_Callback cb, int nopenfd,
                                   int flags, void *user);

ISOPLATFORM_API char *LIB_Get_Strdup_Realpath(const char *path);
/* 12 upper-case hex digits of the interface's hardware address, joined by sep;
 * ISOPLATFORM_MAC_FALLBACK when none can be read. Never NULL unless memory runs out. */
ISOPLATFORM_API char *LIB_Get_Strdup_Mac_Address(const char *ifname, const char *sep);
/* "/mnt/HD/<volume>" for a path below it; writes nothing for other paths. 0 or -1. */
ISOPLATFORM_API int LIB_Get_Mount_Point_From_Path(const char *path, char *buf, size_t size,
                                                  int flags);
/* *free_kib = available space of the path's file system in KiB; left alone on failure. */
ISOPLATFORM_API int LIB_Get_KB_Partition_Size(const char *path, uint64_t *total_kib,
                                              uint64_t *used_kib, uint64_t *free_kib);

/* ---- XML access by absolute element path ("/a/b/c") ---- */
typedef int (*LIB_Xml_Edit_Callback)(struct _xmlDoc *doc, int found, struct _xmlNode **node,
                                     void *user);
/* Parses file (no network, no entity expansion), calls cb once with the first element
 * the path matches; saves in place when cb returns 2. Negative when the file cannot
 * be read, nothing matched, the callback refused or the save failed; else cb's result. */
ISOPLATFORM_API int LIB_Xml_Edit_Node_Content(const char *file, const char *xpath,
                                              LIB_Xml_Edit_Callback cb, void *user);
/* Text content of the named child; a copy of def when missing (NULL for NULL def). */
ISOPLATFORM_API char *LIB_Xml_Get_Node_Content(struct _xmlDoc *doc, struct _xmlNode *node,
                                               const char *child, const char *def);
/* Unlinks and frees node and its following siblings. */
ISOPLATFORM_API int LIB_Xml_Del_List_Node(struct _xmlNode *node);
/* Element text into buf, cut to size - 1; buf untouched and negative on failure. */
ISOPLATFORM_API int LIB_Get_Xml_One_Node_Str_Value(const char *file, const char *xpath, char *buf,
                                                   size_t size);
/* Replaces the element's text and saves in place; 0 or negative. */
ISOPLATFORM_API int LIB_Set_Xml_One_Node_Str_Value(const char *file, const char *xpath,
                                                   const char *text);

#ifdef __cplusplus
}
#endif

#endif /* ISOPLATFORM_H */
