// SPDX-License-Identifier: MIT
// SHA-256 for the checksum list an image carries: nettle's (FIPS 180-4, with the
// processor's SHA instructions where it has them), and the hashing of many files
// at once.
#pragma once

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

// Runs work(0) ... work(n - 1), each once, on up to as many threads as the
// machine has cores (fewer for few items). After the first exception no item
// is begun; the one of the lowest item is rethrown once all have stopped, so
// that every item before it has run to its end.
void for_each_in_threads(size_t n, const std::function<void(size_t)> &work);

} // namespace frontend
