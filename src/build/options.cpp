// genisoimage options of a profile, the size estimate by a dry run, and the
// estimate against the free space of the profile's volume.
#include "../profile/profile_internal.hpp"
#include "../shell/boundary.hpp"
#include "../shell/heap_text.hpp"
#include "isoplatform.h"

#include <cstdio>

using namespace isoprofile;

namespace {

// The six slots take, in this order, rockRidge, link, udf, jolietLong, allowLimitedSize and
// jolietCharset. An unset field leaves only spaces, which the shell ignores.
constexpr const char kEstimateOptions[] = " %s %s %s %s %s %s -quiet -print-size ";
// Ends in "-o " because the launch command puts the output path directly after this text; anything
// added behind it would be taken for the image's name.
constexpr const char kBuildOptions[] = " %s %s %s %s %s %s -o ";
// Error output is dropped, so the first line read from the pipe comes from the size report and not
// from a warning.
constexpr const char kDryRun[] = "genisoimage %s  %s 2>/dev/null";

// Each space-separated word of an option field escaped, joined by single spaces.
std::string escaped_words(const std::string &field_text) {
    std::string out;
    size_t i = 0;
    while (i < field_text.size()) {
        // Runs of spaces produce no empty word: "-a  -b" gives two words. Escaping the field as a
        // whole would instead hand genisoimage one argument with spaces in it.
        if (field_text[i] == ' ') {
            ++i;
            continue;
        }
        size_t end = field_text.find(' ', i);
        if (end == std::string::npos) end = field_text.size();
        HeapText word = escaped(field_text.substr(i, end - i).c_str());
        // Throws rather than skips, since a silently missing option would build a different image.
        if (!word) throw std::bad_alloc();
        if (!out.empty()) out += ' ';
        out += word.get();
        i = end;
    }
    return out;
}

// One round of writing single quotes for a single-quoted shell string.
HeapText quote_round(const char *text) {
    return HeapText(LIB_Velto_Strdup_Replace_Str(text, "'", "'\\''"));
}

} // namespace

extern "C" char *LIB_Get_Iso_Root_Path(const IsoImgInfo *info) {
    if (!info) return nullptr;
    return guarded<char *>(nullptr, [&] {
        return LIB_Velto_Strdup_Printf("%s/%s", field(info->profilePath).c_str(),
                                       field(info->isoImgName).c_str());
    });
}

// Type 1 gives the options of the dry run, type 2 those of the build. The caller frees the result.
// A null info, an unreadable configuration or another type gives an empty text, and failed memory
// gives null, so callers test for both. *quoted_dest is written only for type 2 and only once the
// options exist; the caller sets it to null beforehand and frees it too.
extern "C" char *LIB_Get_Iso_Image_Option(const IsoImgInfo *info, int type, char **quoted_dest) {
    if (!info) return LIB_Velto_Strdup("");
    return guarded<char *>(nullptr, [&]() -> char * {
        IsoImgConf conf = kDefaultConf;
        IsoImgConf *pc = &conf;
        if (LIB_Get_Iso_image_Conf(&pc, info) < 0) return LIB_Velto_Strdup("");
        // Takes over the destination string at once, so that each return below frees it.
        HeapText dest(conf.pIsoImgFilePath);
        const std::string words[6] = {escaped_words(field(conf.rockRidge)),
                                      escaped_words(field(conf.link)),
                                      escaped_words(field(conf.udf)),
                                      escaped_words(field(conf.jolietLong)),
                                      escaped_words(field(conf.allowLimitedSize)),
                                      escaped_words(field(conf.jolietCharset))};
        const char *form = type == 1 ? kEstimateOptions : type == 2 ? kBuildOptions : nullptr;
        if (!form) return LIB_Velto_Strdup("");
        HeapText text(LIB_Velto_Strdup_Printf(form, words[0].c_str(), words[1].c_str(),
                                              words[2].c_str(), words[3].c_str(), words[4].c_str(),
                                              words[5].c_str()));
        if (!text) return nullptr;
        if (type == 2 && quoted_dest) {
            // Twice: once for the launch command's printf argument, once for the
            // quotes around the destination inside the job script.
            HeapText once = quote_round(dest.get());
            *quoted_dest = once ? quote_round(once.get()).release() : nullptr;
        }
        return text.release();
    });
}

// The estimate comes from running genisoimage on the staging tree without writing an image. The
// result is 0 when the options, the command or its output cannot be had.
extern "C" uint64_t LIB_Get_Iso_Image_Size(const IsoImgInfo *info) {
    if (!info) return 0;
    return guarded<uint64_t>(0, [&]() -> uint64_t {
        HeapText options(LIB_Get_Iso_Image_Option(info, 1, nullptr));
        HeapText tree = escaped(staging_tree_path(*info).c_str());
        if (!options || !tree) return 0;
        // The options were escaped word by word already and go in as they are; only the tree's
        // path needs escaping here.
        FILE *dry_run = LIB_Velto_Popen("r", kDryRun, options.get(), tree.get());
        if (!dry_run) return 0;
        char line[256];
        // For example, a reported 350000 sectors is 716800000 bytes, which becomes 716800.
        uint64_t estimate = 0;
        if (fgets(line, sizeof line, dry_run)) {
            // Sectors of 2048 bytes, reported in units of 1000 bytes.
            estimate = (LIB_Velto_Strtoull(line) << 11) / 1000;
        }
        pclose(dry_run);
        return estimate;
    });
}

// Returns the estimate itself when it fits, so callers compare the result with
// ISOPROFILE_ERR_NO_SPACE instead of reading it as a yes or no.
extern "C" int64_t LIB_Is_Enough_Partition_Size2(const IsoImgInfo *info) {
    if (!info) return ISOPROFILE_ERR_NO_SPACE;
    return guarded<int64_t>(ISOPROFILE_ERR_NO_SPACE, [&]() -> int64_t {
        uint64_t estimate = LIB_Get_Iso_Image_Size(info);
        // Starts at 0, so that a query that leaves it unset refuses any estimate above 0.
        uint64_t free_kib = 0;
        LIB_Get_KB_Partition_Size(field(info->profilePath).c_str(), nullptr, nullptr, &free_kib);
        if (free_kib < estimate) return ISOPROFILE_ERR_NO_SPACE;
        return static_cast<int64_t>(estimate);
    });
}
