/* SPDX-License-Identifier: MIT */
/*
 * isoprofile: ISO image profiles on a storage appliance.
 *
 * The one public header, plain C99 and C++.
 *
 * Conventions
 * - State: the library keeps none in memory between calls. A profile is its
 *   directory on a volume, "/mnt/HD/<volume>/.systemfile/isodata/<MAC>_<stamp>",
 *   holding its configuration "isoimgconf.xml", its staging tree "<isoImgName>/",
 *   the archive of the saved selection "<isoImgName>.tar" and, while it builds,
 *   the work directory "<isoImgName>.tmp/". Several processes may call at once.
 * - Handles: an IsoImgInfo names a profile by profilePath and isoImgName; the
 *   other fields are informative. Fields are read no further than their arrays.
 * - Ownership: every char * result is a heap text the caller releases with
 *   free(); profile lists are released with LIB_Free_IsoImgInfo(). Inputs stay
 *   the caller's.
 * - Results: int results are ISOPROFILE_OK (0) or a negative ISOPROFILE_ERR_*
 *   unless the contract says otherwise; results of shell commands are the
 *   command's exit status as the runner gives it (negative: it did not run). A
 *   null pointer where a handle or record is required gives the operation's
 *   first failure result and changes nothing.
 * - Sizes are in kilobytes of 1000 bytes; free space is compared unconverted.
 * - No exception and no signal leaves the library; memory exhaustion is a
 *   failure result.
 */
#ifndef ISOPROFILE_H
#define ISOPROFILE_H

#include <stdint.h>

#define ISOPROFILE_VERSION_MAJOR 1
#define ISOPROFILE_VERSION_MINOR 0
#define ISOPROFILE_VERSION_PATCH 0

#if defined(ISOPROFILE_BUILDING) && defined(__GNUC__)
#define ISOPROFILE_API __attribute__((visibility("default")))
#else
#define ISOPROFILE_API
#endif

#if defined(__GNUC__)
#define ISOPROFILE_ALIGN8 __attribute__((aligned(8)))
#else
#define ISOPROFILE_ALIGN8
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results shared by the operations. There is no -4. */
#define ISOPROFILE_OK 0
#define ISOPROFILE_ERR_MISSING (-1)       /* missing input or path; also a plain failure */
#define ISOPROFILE_ERR_NO_SPACE (-2)      /* not enough free space */
#define ISOPROFILE_ERR_DESTINATION (-3)   /* destination missing or not creatable */
#define ISOPROFILE_ERR_BUILD_RUNNING (-5) /* a build of the profile is running */

/* flags of LIB_Creat_ISO_Virtual_Path: bit 0 replaces entries that already exist. */
#define ISOPROFILE_MIRROR_REPLACE 1

/* type of LIB_Get_Iso_Image_Option. */
#define ISOPROFILE_OPTIONS_ESTIMATE 1 /* "... -quiet -print-size " for the dry run */
#define ISOPROFILE_OPTIONS_BUILD 2    /* "... -o " for the build */

/* Results of the XML callbacks: the record was read; the document was changed and
 * is to be saved. */
#define ISOPROFILE_XML_READ 1
#define ISOPROFILE_XML_SAVE 2

/* Creation status codes kept in a profile's configuration. There is no code 2. */
#define ISOPROFILE_STATUS_NEW 0
#define ISOPROFILE_STATUS_CREATING 1
#define ISOPROFILE_STATUS_BUILT 3
#define ISOPROFILE_STATUS_NO_IMAGE 4

/* Disc size classes (lmtSize). */
#define ISOPROFILE_SIZE_CD 1
#define ISOPROFILE_SIZE_DVD 2
#define ISOPROFILE_SIZE_DVD_DL 3

/* Profile handle: 1624 bytes on every target. */
typedef struct IsoImgInfo {
    int32_t status;                       /* creation status as read by the refresh */
    uint64_t profileId ISOPROFILE_ALIGN8; /* YYYYmmddHHMMSS stamp as a number */
    char isoImgName[260];
    char displayName[260];  /* "<isoImgName>(YYYYmmdd)" */
    char reserved[64];      /* never read or written by the library */
    char profilePath[1024]; /* profile directory, no trailing slash */
} IsoImgInfo;

/* Option record, the item element of isoimgconf.xml: 660 bytes with 4-byte
 * pointers, 664 with 8-byte pointers. pIsoImgFilePath is owned by the record. */
typedef struct IsoImgConf {
    int32_t creatIsoImgstatus;
    int32_t lmtSize;
    char rockRidge[4];
    char link[4];
    char udf[8];
    char jolietLong[16];
    char allowLimitedSize[32];
    char jolietCharset[64];
    char *pIsoImgFilePath; /* destination folder, heap text released with free() */
    char isoImgName[260];
    char mntPoint[260];
} IsoImgConf;

struct _xmlDoc;
struct _xmlNode;
struct stat;
struct FTW;

/* Walk callback: entry path, status record, nftw type code, walk position, user pointer. */
typedef int (*IsoWalkCallback)(const char *path, const struct stat *st, int type, struct FTW *ftw,
                               void *user);

/* ---- Profile configuration file ---- */
/* Writes a new configuration with the default options (-r -f -udf -joliet-long
 * -allow-limited-size "-jcharset UTF-8", DVD, status 0) to path, atomically;
 * nothing on failure. */
ISOPROFILE_API void LIB_Creat_Iso_Image_Xml_File(const char *path);
/* Callbacks for the support library's XML edit of ".../item"; user is the address
 * of an IsoImgConf pointer. Read: fills the record (pIsoImgFilePath a new heap
 * text owned by the record), ISOPROFILE_XML_READ; -1 and the record untouched when
 * user is null, found is 0 or memory runs out. Write: rebuilds the item from the
 * record, ISOPROFILE_XML_SAVE; -1 and the document untouched when a text the file
 * cannot hold (invalid UTF-8, control characters) is in the record. */
ISOPROFILE_API int LIB_Read_Content_Iso_Image_Conf(struct _xmlDoc *doc, int found,
                                                   struct _xmlNode **node, void *user);
ISOPROFILE_API int LIB_Write_Content_Iso_Image_Conf(struct _xmlDoc *doc, int found,
                                                    struct _xmlNode **node, void *user);
/* Fills **conf from the profile's configuration: not negative when filled,
 * negative (record untouched) when the file or its item cannot be read. The
 * caller frees (*conf)->pIsoImgFilePath. */
ISOPROFILE_API int LIB_Get_Iso_image_Conf(IsoImgConf **conf, const IsoImgInfo *info);
/* The stored creation status (ISOPROFILE_STATUS_*), or negative when unreadable. */
ISOPROFILE_API int LIB_Get_Create_ISO_Img_Status(const IsoImgInfo *info);
/* Stores the status atomically: 0, or negative with the file unchanged. */
ISOPROFILE_API int LIB_Set_Create_ISO_Img_Status(const IsoImgInfo *info, int status);

/* ---- Shell escaping ---- */
/* A copy of text with a backslash before every byte the shell treats specially
 * (newlines quoted), for one unquoted shell word; NULL for NULL or no memory. */
ISOPROFILE_API char *shell_string_encode(const char *text);

/* ---- Profile creation and space check ---- */
/* The size class's limit in kilobytes: CD 650000, DVD 4700000, DVD_DL 8500000;
 * any other class counts as DVD. */
ISOPROFILE_API uint64_t LIB_ISO_Image_Num_2_Limit_Size(int size_class);
/* The limit when the free space of path's volume holds it, else
 * ISOPROFILE_ERR_NO_SPACE (also for NULL path). */
ISOPROFILE_API int64_t LIB_Is_Enough_Partition_Size1(const char *path, int size_class);
/* Creates a profile directory for an image name (one path component of at most
 * 245 bytes) whose destination folder is on a mounted volume, with its empty
 * staging tree and default configuration, and fills *info. 0, or
 * ISOPROFILE_ERR_DESTINATION with *info zeroed and nothing left behind. */
ISOPROFILE_API int LIB_Creat_ISO_Root(const char *dest_folder, const char *image_name,
                                      IsoImgInfo *info);
/* Creates a profile as above from the caller's options (**conf: isoImgName,
 * pIsoImgFilePath, lmtSize, the option fields) and stores them. 0;
 * ISOPROFILE_ERR_NO_SPACE when the destination's volume cannot hold the size
 * class; ISOPROFILE_ERR_DESTINATION when the destination or a text cannot be
 * used (nothing is then left behind); ISOPROFILE_ERR_MISSING for null input.
 * (*conf)->mntPoint is set; the record stays the caller's. */
ISOPROFILE_API int LIB_Save_Add_Iso_Image_Config(IsoImgConf **conf, IsoImgInfo *info);
/* The same, then the source profile's saved selection restored into the new one.
 * A failed restore leaves the new profile with an empty staging tree. */
ISOPROFILE_API int LIB_Save_Load_Iso_Image_Config(IsoImgConf **conf, const IsoImgInfo *source,
                                                  IsoImgInfo *info);

/* ---- Source mirroring and counting ---- */
/* Mirrors source (a file or folder on a mounted volume) into the folder dest as
 * folders and absolute links to the files; an existing entry stays unless flags
 * has ISOPROFILE_MIRROR_REPLACE. Left out: folders that cannot be read, the
 * profiles' own folder (".systemfile" as a path component) and entries that are
 * neither folders nor files. 0 when the walk ended with every other entry made;
 * -1 when nothing could be walked or an entry could not be made (the selection
 * is then incomplete). Leaves the working directory in dest. */
ISOPROFILE_API int LIB_Creat_ISO_Virtual_Path(const char *source, const char *dest, int flags);
/* The walk callback of the mirroring (user: its context); 0 to go on, -1 to stop. */
ISOPROFILE_API int LIB_Dump_Link_File_To_Path(const char *path, const struct stat *st, int type,
                                              struct FTW *ftw, void *user);
/* "rm -rf" of path (relative to the working directory): the command's result. */
ISOPROFILE_API int LIB_Remove_Same_Name_File(const char *path);
/* Walks path with cb, *counter (set to 0 first) as its user pointer: the walk's
 * result, -1 when path cannot be resolved. Leaves the working directory in path. */
ISOPROFILE_API int LIB_Get_Total_File_Num(const char *path, int *counter, IsoWalkCallback cb);
/* Counting callback: counts files, folders and links; removes dangling links. */
ISOPROFILE_API int LIB_Get_Total_File_Num_Filter1(const char *path, const struct stat *st, int type,
                                                  struct FTW *ftw, void *user);
/* The size of path itself (a link is not followed) in KiB, rounded down; 0 when
 * it cannot be read. */
ISOPROFILE_API int64_t LIB_Get_File_Size(const char *path);

/* ---- Staging tree archive ---- */
/* Saves the staging tree as "<isoImgName>.tar" (written beside, then renamed;
 * other archives removed after): 0, or non-zero with the old archive kept. */
ISOPROFILE_API int LIB_Save_Iso_Image_Vpath(const IsoImgInfo *info);
/* Replaces target's staging tree with the one saved in source's archive: 0, or
 * non-zero with target's staging tree unchanged (no, cut or corrupt archive). */
ISOPROFILE_API int LIB_Load_Iso_Image_Vpath(const IsoImgInfo *source, const IsoImgInfo *target);
/* Reverts a profile to its saved selection: LIB_Load_Iso_Image_Vpath(info, info). */
ISOPROFILE_API int LIB_Save_Mdify_Iso_Image_Config(const IsoImgInfo *info);

/* ---- Image options and size estimate ---- */
/* The staging tree's path: a heap text, or NULL. */
ISOPROFILE_API char *LIB_Get_Iso_Root_Path(const IsoImgInfo *info);
/* The genisoimage options of the profile for type ISOPROFILE_OPTIONS_ESTIMATE or
 * ISOPROFILE_OPTIONS_BUILD, each word escaped; "" when the configuration cannot
 * be read, a field holds anything but its own option, or the type is unknown;
 * NULL when memory runs out. For the build type, *quoted_dest (when not NULL)
 * gets the destination as a heap text with its single quotes written for two
 * rounds of single quoting. */
ISOPROFILE_API char *LIB_Get_Iso_Image_Option(const IsoImgInfo *info, int type, char **quoted_dest);
/* The image size in kilobytes by a dry run of genisoimage; 0 when it fails. */
ISOPROFILE_API uint64_t LIB_Get_Iso_Image_Size(const IsoImgInfo *info);
/* The estimate when the free space of the profile's volume holds it, else
 * ISOPROFILE_ERR_NO_SPACE. */
ISOPROFILE_API int64_t LIB_Is_Enough_Partition_Size2(const IsoImgInfo *info);

/* ---- Build launch, progress and clean-up ---- */
/* Starts a build of the profile as a detached job and returns at once.
 * ISOPROFILE_ERR_BUILD_RUNNING, nothing changed, when a build of it runs. Else
 * writes the creation status: CREATING and 0 when the job started (the marker
 * /tmp/upisorootpath names the profile); NO_IMAGE and ISOPROFILE_ERR_NO_SPACE
 * (the image does not fit the profile's or the destination's volume),
 * ISOPROFILE_ERR_MISSING (no options, destination or staging tree, a link of
 * the staging tree leading off the volumes, a source gone) or the preparation
 * command's status. */
ISOPROFILE_API int LIB_Create_ISO_Image(const IsoImgInfo *info);
/* Fills *info (zeroed first) with the profile the build marker names: 0, or -1
 * when there is no marker or its profile is gone. */
ISOPROFILE_API int LIB_Get_Now_Struct_IsoImgInfo(IsoImgInfo *info);
/* 1 when a genisoimage whose command line holds text (a fixed string) runs, else 0. */
ISOPROFILE_API int LIB_Check_ISO_Process_Exist(const char *text);
/* Follows the profile's build (the marker's when info is NULL or its path is not
 * absolute). *percentage is in and out: while the build runs it gets 0..99 from
 * the log (the caller's value, clamped, when the log says nothing new); at the
 * end it gets 100 and the status BUILT is written, or -1 and NO_IMAGE. Result 0;
 * -1 when no build is named or its log cannot be read (NO_IMAGE written). Writes
 * nothing while a launch of the profile is under way. */
ISOPROFILE_API int LIB_Get_Iso_Image_Percentage(const IsoImgInfo *info, int *percentage);
/* Removes the profile's work directory and the build marker when it names this
 * profile: the removal's result; -1 for a relative path or a bad image name. */
ISOPROFILE_API int LIB_Clean_Tmp_Status(const IsoImgInfo *info);

/* ---- Catalogue ---- */
/* Every profile of this appliance on every volume, newest first: the count, and
 * *list a new list (NULL when none) released with LIB_Free_IsoImgInfo. *list must
 * be NULL on entry. */
ISOPROFILE_API int LIB_Scan_Iso_Image_Profile_List(IsoImgInfo ***list);
/* Appends the profiles of one folder to *list / *count (a list of the scan's
 * kind, or NULL and 0): 0, or -1 when the folder cannot be read. */
ISOPROFILE_API int LIB_Scan_Volume_Iso_Image_Profile_List(const char *folder, int *count,
                                                          IsoImgInfo ***list);
/* qsort comparison of two list entries: newer profileId first. */
ISOPROFILE_API int LIB_Sort_Iso_Image_Entry(const void *a, const void *b);
/* Releases a list and sets *list to NULL and *count to 0. */
ISOPROFILE_API void LIB_Free_IsoImgInfo(IsoImgInfo ***list, int *count);
/* Refresh: removes profiles never saved (no archive, unchanged for 10 minutes, not
 * building) and settles the status of the others by a poll; list and count are
 * rescanned when anything was removed, and each entry's status field updated.
 * What interrupted operations left is swept, also when the list is empty. */
ISOPROFILE_API void LIB_Process_Forget_To_Save_Conf(IsoImgInfo ***list, int *count);
/* Deletes the profile at index (its directory, image not included) and rescans. */
ISOPROFILE_API void LIB_Del_Iso_Image_Profile(IsoImgInfo ***list, int *count, int index);
/* Deletes every profile of the list and releases it (*list NULL, *count 0). */
ISOPROFILE_API void LIB_Del_ALL_Iso_Image_Profile_List(IsoImgInfo ***list, int *count);

#ifdef __cplusplus
}
#endif

#endif /* ISOPROFILE_H */
