// SPDX-License-Identifier: MIT
// Path, network and volume lookups of the support library.
#include "isoplatform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

extern "C" char *LIB_Get_Strdup_Realpath(const char *path) {
    if (!path || !*path) return nullptr;
    // With a null buffer realpath allocates the result, which the caller frees. A path that does
    // not resolve gives null.
    return realpath(path, nullptr);
}

extern "C" char *LIB_Get_Strdup_Mac_Address(const char *ifname, const char *sep) {
    if (!sep) sep = "";
    unsigned char hw[6] = {0};
    bool have = false;
    // The name must fit ifr_name with its NUL; cut short, it could name a different interface.
    if (ifname && strlen(ifname) < IFNAMSIZ) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            struct ifreq req;
            memset(&req, 0, sizeof req);
            strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
            if (ioctl(s, SIOCGIFHWADDR, &req) == 0) {
                memcpy(hw, req.ifr_hwaddr.sa_data, 6);
                // An all-zero address, as loopback reports, counts as none and leads to the
                // fallback text.
                for (unsigned char b : hw)
                    have = have || b != 0;
            }
            close(s);
        }
    }
    if (!have) return strdup(ISOPLATFORM_MAC_FALLBACK);
    std::string out;
    char byte[3];
    for (int i = 0; i < 6; ++i) {
        if (i) out += sep;
        snprintf(byte, sizeof byte, "%02X", hw[i]);
        out += byte;
    }
    return strdup(out.c_str());
}

extern "C" int LIB_Get_Mount_Point_From_Path(const char *path, char *buf, size_t size,
                                             int /*flags*/) {
    static const char kRoot[] = "/mnt/HD/";
    if (!path || !buf || size == 0) return -1;
    // The prefix includes its closing slash, so "/mnt/HDx/a" does not match.
    if (strncmp(path, kRoot, sizeof kRoot - 1) != 0) return -1;
    const char *vol = path + sizeof kRoot - 1;
    size_t n = strcspn(vol, "/");
    if (n == 0) return -1;
    // "/mnt/HD/vol1/iso" gives n = 4 and len = 8 + 4 = 12, so buf needs at least 13 bytes. A
    // volume name that does not fit is refused, not cut.
    size_t len = sizeof kRoot - 1 + n;
    if (len >= size) return -1;
    memcpy(buf, path, len);
    buf[len] = '\0';
    return 0;
}

extern "C" int LIB_Get_KB_Partition_Size(const char *path, uint64_t *total_kib, uint64_t *used_kib,
                                         uint64_t *free_kib) {
    if (!path) return -1;
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) return -1;
    // The block counts are in units of f_frsize; f_bsize serves only when that is zero.
    const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (total_kib) *total_kib = static_cast<uint64_t>(vfs.f_blocks) * unit / 1024;
    if (used_kib) *used_kib = static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * unit / 1024;
    // f_bavail leaves out blocks reserved for root, so used plus free can be less than total.
    // Multiplying before dividing keeps units under 1024 bytes from rounding to nothing.
    if (free_kib) *free_kib = static_cast<uint64_t>(vfs.f_bavail) * unit / 1024;
    return 0;
}
