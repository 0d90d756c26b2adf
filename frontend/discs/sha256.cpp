// SPDX-License-Identifier: MIT
#include "sha256.hpp"

namespace frontend {

Sha256::Sha256() {
    sha256_init(&ctx_);
}

void Sha256::update(const void *data, size_t n) {
    sha256_update(&ctx_, n, static_cast<const uint8_t *>(data));
}

std::string Sha256::hex() {
    uint8_t digest[SHA256_DIGEST_SIZE];
    // Nettle also resets the context here, so a second hex() with no update() between gives the
    // digest of empty input.
    sha256_digest(&ctx_, sizeof digest, digest);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (uint8_t b : digest) {
        // The high four bits go first, so 0xa5 becomes "a5".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace frontend
