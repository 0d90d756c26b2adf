// SPDX-License-Identifier: MIT
#include "sha256.hpp"

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace frontend {

Sha256::Sha256() {
    sha256_init(&ctx_);
}

void Sha256::update(const void *data, size_t n) {
    sha256_update(&ctx_, n, static_cast<const uint8_t *>(data));
}

std::string Sha256::hex() {
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx_, sizeof digest, digest);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (uint8_t b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool sha256_of_descriptor(int fd, std::string *hex, const std::function<void(size_t)> &on_bytes) {
    // 256 KiB: large enough that a read costs little per byte, small enough to
    // stay in the cache beside a few other threads' buffers.
    std::vector<char> buf(256 << 10);
    Sha256 h;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        h.update(buf.data(), static_cast<size_t>(n));
        if (on_bytes) on_bytes(static_cast<size_t>(n));
    }
    *hex = h.hex();
    return true;
}

} // namespace frontend
