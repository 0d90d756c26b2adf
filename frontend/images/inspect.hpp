// SPDX-License-Identifier: MIT
// The check before a build and the verification after it.
#pragma once

#include "isoprofile.h"
#include "options.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace frontend {

struct Finding {
    bool fatal; // the build would fail or lose a file
    std::string text;
    std::string path = "";      // the entry of the selection it is about, when one
    std::string rename_to = ""; // a name in the image that would mend it, when one would
};

// A finding as the front ends' JSON gives it: names that are not UTF-8 with
// their bytes in hex beside them.
nlohmann::json finding_json(const Finding &f);
// The findings in order, as one JSON array; whether one of them is fatal.
nlohmann::json findings_json(const std::vector<Finding> &findings);
bool any_fatal(const std::vector<Finding> &findings);

// The longest Joliet name, in UTF-16 units, under the profile's options: 103
// with -joliet-long, 64 without.
inline size_t joliet_limit(const IsoImgConf &options) {
    return option_on(options, ImageOption::JolietLong) ? 103u : 64u;
}

// What each view makes of the selection's names, read from a probe image that
// genisoimage writes with the profile's options; false (and nothing added) when
// the probe could not be read, why in *why. *sectors: the probe image's size
// (Probe::sectors).
bool probe_findings(const IsoImgInfo &info, const IsoImgConf &options, std::vector<Finding> &out,
                    std::string *why, uint64_t *sectors = nullptr);

// What genisoimage would skip, cut or refuse in the profile's staging tree.
std::vector<Finding> check_staging_tree(const IsoImgInfo &info, const IsoImgConf &options);

// Differences between the built image and the profile's saved selection, view by
// view (Rock Ridge, Joliet, ISO 9660), with file contents when content is set;
// notes say what was and was not compared; whether the image holds a checksum
// list at its root (in its Rock Ridge or Joliet view).
std::vector<Finding> verify_image(const IsoImgInfo &info, const std::string &image, bool content,
                                  std::vector<std::string> *notes,
                                  bool *has_checksum_list = nullptr);

} // namespace frontend
