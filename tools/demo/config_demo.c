/* SPDX-License-Identifier: MIT */
/* Writes, rewrites and reads back one profile configuration through the public
 * interface, and prints it. */
#include "isoprofile.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Fills a zeroed profile record with the directory given as the only argument, sets the status to
   built, then reads the configuration back and prints what came back. The exit code is 2 for wrong
   usage and 1 when setting the status or reading fails. */
int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PROFILE_DIR\n", argv[0]);
        return 2;
    }
    IsoImgInfo info;
    memset(&info, 0, sizeof info);
    snprintf(info.profilePath, sizeof info.profilePath, "%s", argv[1]);
    char file[1284];
    snprintf(file, sizeof file, "%s/isoimgconf.xml", info.profilePath);
    LIB_Creat_Iso_Image_Xml_File(file);
    if (LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_BUILT) < 0) {
        fprintf(stderr, "cannot write %s\n", file);
        return 1;
    }
    IsoImgConf conf;
    memset(&conf, 0, sizeof conf);
    /* The call takes a pointer to a pointer; the printing below reads conf itself, so it relies on
       pc's target being filled in place. */
    IsoImgConf *pc = &conf;
    if (LIB_Get_Iso_image_Conf(&pc, &info) < 0) {
        fprintf(stderr, "cannot read %s\n", file);
        return 1;
    }
    printf("%s\n", file);
    printf("  creation status   %d\n", conf.creatIsoImgstatus);
    printf("  size class        %d\n", conf.lmtSize);
    printf("  options           %s %s %s %s %s %s\n", conf.rockRidge, conf.link, conf.udf,
           conf.jolietLong, conf.allowLimitedSize, conf.jolietCharset);
    printf("  destination       %s\n", conf.pIsoImgFilePath ? conf.pIsoImgFilePath : "(none)");
    /* The path is heap memory the caller must free; when it is null, free does nothing. */
    free(conf.pIsoImgFilePath);
    return 0;
}
