// SPDX-License-Identifier: MIT
// A copy of an image (the image file, or a disc mounted) checked against the
// checksum list it carries, without the profile or the sources.
#pragma once

#include "checksums.hpp"
#include "inspect.hpp"

#include <string>
#include <vector>

namespace frontend {

// The image's files as Linux shows them (Rock Ridge, else Joliet) against its
// SHA256SUMS. Throws kMissing when the image cannot be read or this reader
// cannot read files' contents.
SumsCheck check_image_sums(const std::string &image, const SumsProgress &progress);
// A mounted disc or a folder of the image's files against its SHA256SUMS.
SumsCheck check_folder_sums(const std::string &root, const SumsProgress &progress);
// What differs, as findings; an empty list when the copy is whole.
std::vector<Finding> sums_findings(const SumsCheck &c, const std::string &copy);

} // namespace frontend
