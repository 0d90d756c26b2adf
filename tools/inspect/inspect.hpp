// SPDX-License-Identifier: MIT
// The check before a build and the verification after it.
#pragma once

#include "isoprofile.h"

#include <string>
#include <vector>

namespace frontend {

struct Finding {
    bool fatal; // the build would fail or lose a file
    std::string text;
};

// What genisoimage would skip, cut or refuse in the profile's staging tree.
std::vector<Finding> check_staging_tree(const IsoImgInfo &info, const IsoImgConf &options);

// Differences between the built image and the profile's saved selection, view by
// view (Rock Ridge, Joliet, ISO 9660), with file contents when content is set;
// notes say what was and was not compared.
std::vector<Finding> verify_image(const IsoImgInfo &info, const std::string &image, bool content,
                                  std::vector<std::string> *notes);

} // namespace frontend
