// SPDX-License-Identifier: MIT
// genisoimage options of a profile, the size estimate by a dry run, and the
// estimate against the free space of the profile's volume.
#include "options.hpp"
#include "../core/boundary.hpp"
#include "../profile/profile_internal.hpp"
#include "../shared/charsets.hpp"
#include "../shared/staging_walk.hpp"
#include "../shared/utf8.hpp"
#include "../shell/shell_escape.hpp"
#include "isoplatform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

using namespace isoprofile;

namespace {

// The six option fields, then the volume label and, with Rock Ridge, the hidden
// relocation folder: every image is labelled with its own name, and a tree deeper
// than eight levels shows no "rr_moved" folder that was never selected (Rock Ridge
// readers put its folders back in place, and Joliet keeps them there). Without
// Rock Ridge the folder stays visible: it is where every reader finds them.
constexpr const char kEstimateOptions[] = " %s %s %s %s %s %s%s%s -quiet -print-size ";
constexpr const char kBuildOptions[] = " %s %s %s %s %s %s%s%s -o ";
constexpr const char kHideRelocation[] = " -hide-rr-moved";
// ISO 9660 holds a volume label of 32 bytes; genisoimage refuses a longer one.
constexpr size_t kLabelBytes = 32;
constexpr const char kDryRun[] = "genisoimage %s  %s 2>/dev/null";

// Each word of an option field escaped, joined by single spaces.
std::string escaped_words(const std::string &field_text) {
    std::string out;
    for (const std::string &w : option_words(field_text)) {
        HeapText word = escaped(w.c_str());
        if (!word) throw std::bad_alloc();
        if (!out.empty()) out += ' ';
        out += word.get();
    }
    return out;
}

// " -V <label>": the image name, with what genisoimage cannot write into the
// Joliet label (control characters, characters outside the Basic Multilingual
// Plane: it aborts the build) as "_", cut to kLabelBytes at a character
// boundary, escaped; nothing for an empty name.
std::string label_words(const std::string &name) {
    std::string label;
    for (size_t i = 0; i < name.size();) {
        size_t len = utf8_sequence_length(static_cast<unsigned char>(name[i]));
        std::string piece =
            len == 0 || len == 4 || i + len > name.size() ? "_" : name.substr(i, len);
        if (piece.size() == 1 && (static_cast<unsigned char>(piece[0]) < 0x20 || piece[0] == 0x7f))
            piece = "_";
        if (label.size() + piece.size() > kLabelBytes) break;
        label += piece;
        i += len == 0 ? 1 : len;
    }
    if (label.empty()) return "";
    HeapText word = escaped(label.c_str());
    if (!word) throw std::bad_alloc();
    return std::string(" -V ") + word.get();
}

// One round of writing single quotes for a single-quoted shell string.
HeapText quote_round(const char *text) {
    return HeapText(LIB_Velto_Strdup_Replace_Str(text, "'", "'\\''"));
}

} // namespace

namespace isoprofile {} // namespace isoprofile

extern "C" char *LIB_Get_Iso_Root_Path(const IsoImgInfo *info) {
    if (!info) return nullptr;
    return guarded<char *>(
        nullptr, [&] { return LIB_Velto_Strdup(files::files_of(*info).staging_tree().c_str()); });
}

namespace isoprofile {

char *option_text(const IsoImgConf &conf, const IsoImgInfo &info, int type, const char *dest,
                  char **quoted_dest) {
    if (!options_allowed(conf)) return LIB_Velto_Strdup("");
    const std::string words[6] = {escaped_words(field(conf.rockRidge)),
                                  escaped_words(field(conf.link)),
                                  escaped_words(field(conf.udf)),
                                  escaped_words(field(conf.jolietLong)),
                                  escaped_words(field(conf.allowLimitedSize)),
                                  escaped_words(field(conf.jolietCharset))};
    const char *form = type == ISOPROFILE_OPTIONS_ESTIMATE ? kEstimateOptions
                       : type == ISOPROFILE_OPTIONS_BUILD  ? kBuildOptions
                                                           : nullptr;
    if (!form) return LIB_Velto_Strdup("");
    const std::string label = label_words(field(info.isoImgName));
    HeapText text(LIB_Velto_Strdup_Printf(form, words[0].c_str(), words[1].c_str(),
                                          words[2].c_str(), words[3].c_str(), words[4].c_str(),
                                          words[5].c_str(), label.c_str(),
                                          conf.rockRidge[0] ? kHideRelocation : ""));
    if (!text) return nullptr;
    if (type == ISOPROFILE_OPTIONS_BUILD && quoted_dest) {
        // Twice: once for the launch command's printf argument, once for the
        // quotes around the destination inside the job script.
        HeapText once = quote_round(dest);
        *quoted_dest = once ? quote_round(once.get()).release() : nullptr;
    }
    return text.release();
}

} // namespace isoprofile

extern "C" char *LIB_Get_Iso_Image_Option(const IsoImgInfo *info, int type, char **quoted_dest) {
    if (!info) return LIB_Velto_Strdup("");
    return guarded<char *>(nullptr, [&]() -> char * {
        IsoImgConf conf = kDefaultConf;
        IsoImgConf *pc = &conf;
        if (LIB_Get_Iso_image_Conf(&pc, info) < 0) return LIB_Velto_Strdup("");
        HeapText dest(conf.pIsoImgFilePath);
        return option_text(conf, *info, type, dest.get(), quoted_dest);
    });
}

extern "C" uint64_t LIB_Get_Iso_Image_Size(const IsoImgInfo *info) {
    if (!info) return 0;
    return guarded<uint64_t>(0, [&]() -> uint64_t {
        // genisoimage follows every link: one the launch refuses (to "/", to a
        // folder off the volumes) would have it walk and read outside the volumes.
        const std::string staging_tree = files::files_of(*info).staging_tree();
        if (!walk_staging_tree(staging_tree).confined) return 0;
        HeapText options(LIB_Get_Iso_Image_Option(info, ISOPROFILE_OPTIONS_ESTIMATE, nullptr));
        HeapText tree = escaped(staging_tree.c_str());
        if (!options || !tree) return 0;
        FILE *dry_run = LIB_Velto_Popen("r", kDryRun, options.get(), tree.get());
        if (!dry_run) return 0;
        char line[256];
        uint64_t estimate = 0;
        if (fgets(line, sizeof line, dry_run)) {
            // Sectors of 2048 bytes, reported in units of 1000 bytes.
            estimate = (LIB_Velto_Strtoull(line) << 11) / 1000;
        }
        pclose(dry_run);
        return estimate;
    });
}

extern "C" int64_t LIB_Is_Enough_Partition_Size2(const IsoImgInfo *info) {
    if (!info) return ISOPROFILE_ERR_NO_SPACE;
    return guarded<int64_t>(ISOPROFILE_ERR_NO_SPACE, [&]() -> int64_t {
        uint64_t estimate = LIB_Get_Iso_Image_Size(info);
        uint64_t free_kib = 0;
        LIB_Get_KB_Partition_Size(field(info->profilePath).c_str(), nullptr, nullptr, &free_kib);
        if (free_kib < estimate) return ISOPROFILE_ERR_NO_SPACE;
        return static_cast<int64_t>(estimate);
    });
}
