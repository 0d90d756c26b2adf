/* SPDX-License-Identifier: MIT */
/*
 * isoprofile: ISO image profiles on a storage appliance.
 *
 * The one public header. Plain records and plain functions; every text result
 * is a heap text that the caller releases with free(), and profile lists are
 * released with LIB_Free_IsoImgInfo(). The library keeps no state between calls.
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

/* Results shared by the operations. */
#define ISOPROFILE_ERR_MISSING (-1)       /* missing input or path */
#define ISOPROFILE_ERR_NO_SPACE (-2)      /* not enough free space */
#define ISOPROFILE_ERR_DESTINATION (-3)   /* destination missing or not creatable */
#define ISOPROFILE_ERR_BUILD_RUNNING (-5) /* a build of the profile is running */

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
ISOPROFILE_API void LIB_Creat_Iso_Image_Xml_File(const char *path);
/* XML callbacks; user is the address of an IsoImgConf pointer. */
ISOPROFILE_API int LIB_Read_Content_Iso_Image_Conf(struct _xmlDoc *doc, int found,
                                                   struct _xmlNode **node, void *user);
ISOPROFILE_API int LIB_Write_Content_Iso_Image_Conf(struct _xmlDoc *doc, int found,
                                                    struct _xmlNode **node, void *user);
ISOPROFILE_API int LIB_Get_Iso_image_Conf(IsoImgConf **conf, const IsoImgInfo *info);
ISOPROFILE_API int LIB_Get_Create_ISO_Img_Status(const IsoImgInfo *info);
ISOPROFILE_API int LIB_Set_Create_ISO_Img_Status(const IsoImgInfo *info, int status);

/* ---- Shell escaping: heap text (free()), or NULL for NULL input ---- */
ISOPROFILE_API char *shell_string_encode(const char *text);

/* ---- Profile creation and space check ---- */
ISOPROFILE_API uint64_t LIB_ISO_Image_Num_2_Limit_Size(int size_class);
ISOPROFILE_API int64_t LIB_Is_Enough_Partition_Size1(const char *path, int size_class);
ISOPROFILE_API int LIB_Creat_ISO_Root(const char *dest_folder, const char *image_name,
                                      IsoImgInfo *info);
ISOPROFILE_API int LIB_Save_Add_Iso_Image_Config(IsoImgConf **conf, IsoImgInfo *info);
ISOPROFILE_API int LIB_Save_Load_Iso_Image_Config(IsoImgConf **conf, const IsoImgInfo *source,
                                                  IsoImgInfo *info);

/* ---- Source mirroring and counting ---- */
ISOPROFILE_API int LIB_Creat_ISO_Virtual_Path(const char *source, const char *dest, int flags);
ISOPROFILE_API int LIB_Dump_Link_File_To_Path(const char *path, const struct stat *st, int type,
                                              struct FTW *ftw, void *user);
ISOPROFILE_API int LIB_Remove_Same_Name_File(const char *path);
ISOPROFILE_API int LIB_Get_Total_File_Num(const char *path, int *counter, IsoWalkCallback cb);
ISOPROFILE_API int LIB_Get_Total_File_Num_Filter1(const char *path, const struct stat *st, int type,
                                                  struct FTW *ftw, void *user);
ISOPROFILE_API int64_t LIB_Get_File_Size(const char *path);

/* ---- Staging tree archive ---- */
ISOPROFILE_API int LIB_Save_Iso_Image_Vpath(const IsoImgInfo *info);
ISOPROFILE_API int LIB_Load_Iso_Image_Vpath(const IsoImgInfo *source, const IsoImgInfo *target);
ISOPROFILE_API int LIB_Save_Mdify_Iso_Image_Config(const IsoImgInfo *info);

/* ---- Image options and size estimate ---- */
ISOPROFILE_API char *LIB_Get_Iso_Root_Path(const IsoImgInfo *info);
/* type 1: estimate options; type 2: build options, *quoted_dest gets a heap text. */
ISOPROFILE_API char *LIB_Get_Iso_Image_Option(const IsoImgInfo *info, int type, char **quoted_dest);
ISOPROFILE_API uint64_t LIB_Get_Iso_Image_Size(const IsoImgInfo *info);
ISOPROFILE_API int64_t LIB_Is_Enough_Partition_Size2(const IsoImgInfo *info);

/* ---- Build launch, progress and clean-up ---- */
ISOPROFILE_API int LIB_Create_ISO_Image(const IsoImgInfo *info);
ISOPROFILE_API int LIB_Get_Now_Struct_IsoImgInfo(IsoImgInfo *info);
ISOPROFILE_API int LIB_Check_ISO_Process_Exist(const char *text);
ISOPROFILE_API int LIB_Get_Iso_Image_Percentage(const IsoImgInfo *info, int *percentage);
ISOPROFILE_API int LIB_Clean_Tmp_Status(const IsoImgInfo *info);

/* ---- Catalogue ---- */
ISOPROFILE_API int LIB_Scan_Iso_Image_Profile_List(IsoImgInfo ***list);
ISOPROFILE_API int LIB_Scan_Volume_Iso_Image_Profile_List(const char *folder, int *count,
                                                          IsoImgInfo ***list);
ISOPROFILE_API int LIB_Sort_Iso_Image_Entry(const void *a, const void *b);
ISOPROFILE_API void LIB_Free_IsoImgInfo(IsoImgInfo ***list, int *count);
ISOPROFILE_API void LIB_Process_Forget_To_Save_Conf(IsoImgInfo ***list, int *count);
ISOPROFILE_API void LIB_Del_Iso_Image_Profile(IsoImgInfo ***list, int *count, int index);
ISOPROFILE_API void LIB_Del_ALL_Iso_Image_Profile_List(IsoImgInfo ***list, int *count);

#ifdef __cplusplus
}
#endif

#endif /* ISOPROFILE_H */
