// SPDX-License-Identifier: MIT
// SHA-256 for the checksum list an image carries: nettle's (FIPS 180-4, with the
// processor's SHA instructions where it has them), and the hashing of many files
// at once.
#pragma once

#include "in_threads.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Hashes what fd gives from where it stands to its end, handing the length of
// each piece read to on_bytes. False, errno set, when a read fails.
bool sha256_of_descriptor(int fd, std::string *hex,
                          const std::function<void(size_t)> &on_bytes = {});

// Many files at once (in_threads.hpp).
using isoprofile::for_each_in_threads;

} // namespace frontend
