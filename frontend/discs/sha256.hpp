// SPDX-License-Identifier: MIT
// SHA-256 for checking a copy against the checksum list an image carries:
// nettle's (FIPS 180-4, with the processor's SHA instructions where it has them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nettle/sha2.h>
#include <string>

namespace frontend {

class Sha256 {
  public:
    Sha256();
    void update(const void *data, size_t n);
    std::string hex(); // the digest as sha256sum prints it; ends the computation

  private:
    sha256_ctx ctx_;
};

} // namespace frontend
