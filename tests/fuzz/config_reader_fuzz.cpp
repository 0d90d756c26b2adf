// SPDX-License-Identifier: MIT
// Arbitrary bytes as isoimgconf.xml: the read never crashes, never leaks, and
// leaves every text field terminated within its width.
#include "isoprofile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Runs each input through the configuration reader by way of a real file, since the reader takes a
// profile folder and not a buffer. One temporary folder is made per process, and its
// isoimgconf.xml is rewritten for each input before the configuration and then the status are read
// from it.
static std::string dir() {
    static std::string d = [] {
        char tmpl[] = "/tmp/config-fuzz.XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return d;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string file = dir() + "/isoimgconf.xml";
    FILE *f = fopen(file.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    IsoImgInfo info;
    memset(&info, 0, sizeof info);
    snprintf(info.profilePath, sizeof info.profilePath, "%s", dir().c_str());
    IsoImgConf conf;
    // Non-zero filler, so a field left without a terminator can't pass by finding a stray 0; the
    // pointer is cleared apart because it is freed below.
    memset(&conf, 0x7f, sizeof conf);
    conf.pIsoImgFilePath = nullptr;
    IsoImgConf *pc = &conf;
    if (LIB_Get_Iso_image_Conf(&pc, &info) >= 0) {
        if (!memchr(conf.rockRidge, 0, sizeof conf.rockRidge) ||
            !memchr(conf.udf, 0, sizeof conf.udf) ||
            !memchr(conf.jolietCharset, 0, sizeof conf.jolietCharset) ||
            !memchr(conf.isoImgName, 0, sizeof conf.isoImgName) ||
            !memchr(conf.mntPoint, 0, sizeof conf.mntPoint))
            abort();
        free(conf.pIsoImgFilePath);
    }
    (void)LIB_Get_Create_ISO_Img_Status(&info);
    return 0;
}
