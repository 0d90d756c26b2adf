// SPDX-License-Identifier: MIT
// SHA-256 (FIPS 180-4), for the checksum list an image carries: small enough to
// keep the tool free of a crypto library on the appliance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace frontend {

class Sha256 {
  public:
    Sha256();
    void update(const void *data, size_t n);
    std::string hex(); // the digest as sha256sum prints it; ends the computation

  private:
    void block(const uint8_t *p);
    uint32_t h_[8];
    uint8_t buf_[64];
    size_t used_ = 0;
    uint64_t bytes_ = 0;
};

} // namespace frontend
