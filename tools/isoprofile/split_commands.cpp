// SPDX-License-Identifier: MIT
// split: a selection larger than its disc made into profiles of one disc each.
#include "commands.hpp"
#include "output.hpp"
#include "split.hpp"
#include "words.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>

namespace cli {

namespace {

// The type a signal handler may write while the main program reads it. Being in an unnamed
// namespace, it is separate from the flag of the same name in recovery_commands.cpp.
volatile sig_atomic_t stop_asked = 0;
// Sets the flag and does nothing more, since little else is allowed in a handler; the cleaning up
// happens in normal code once the flag is seen.
void ask_stop(int) {
    stop_asked = 1;
}

} // namespace

int split(const SplitOptions &o) {
    const IsoImgInfo info = find_profile(o.profile);
    // Ctrl-C ends genisoimage or par2 (in the terminal's process group) and then
    // this split, which removes the parts it made.
    struct sigaction sa {};
    // The structure was zeroed, so SA_RESTART is not set and a blocking call that the signal
    // interrupts can return early instead of being resumed.
    sa.sa_handler = ask_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The handlers must be in place before this call. The lambda lets the split ask whether a stop
    // was requested, without knowing about signals.
    const SplitResult r =
        split_profile(info, o.size, o.preview, o.recovery, [] { return stop_asked != 0; });
    if (o.json) {
        std::cout << json_text(said(split_json(r))) << "\n";
        return kOk;
    }
    if (output().quiet) return kOk;
    // An empty list of discs is the answer "it fits already", not a failure, hence kOk.
    if (r.discs.empty()) {
        std::cout << visible(info.isoImgName) << " fits one " << r.disc << " ("
                  << human_bytes(r.selection_image_bytes) << " of " << human_bytes(r.disc_bytes)
                  << "): nothing to split\n";
        return kOk;
    }
    const RecoveryPlan &rec = r.recovery;
    // The list includes the recovery disc, which is named apart: four discs with an extra one read
    // as "3 ... discs" and a recovery disc.
    std::cout << (o.preview ? "would split " : "split ") << visible(info.isoImgName) << " into "
              << r.discs.size() - (rec.extra_disc ? 1 : 0) << " " << r.disc << " discs of "
              << human_bytes(r.disc_bytes) << (rec.extra_disc ? ", and a recovery disc" : "")
              << ":\n";
    for (const SplitDisc &d : r.discs) {
        char fill[16];
        // The factor 100.0 comes first and makes the whole calculation floating point; integer
        // division would give 0 for a disc partly full. 3 of 4 units print as 75.0%.
        snprintf(fill, sizeof fill, "%.1f%%", 100.0 * d.image_bytes / r.disc_bytes);
        // A preview's sizes are upper bounds: the index it counts is the longest possible.
        std::cout << "  " << visible(d.name) << ": " << (o.preview ? "at most " : "")
                  << human_bytes(d.image_bytes) << " (" << fill << " full), ";
        if (d.recovery_only)
            std::cout << "recovery data only\n";
        else
            std::cout << d.items.size() << (d.items.size() == 1 ? " entry" : " entries")
                      << (d.recovery_bytes
                              ? ", " + human_bytes(d.recovery_bytes) + " of recovery data"
                              : "")
                      << "\n";
    }
    if (rec.feasible)
        std::cout << "recovery data: " << human_bytes(rec.recovery_bytes()) << " (par2, "
                  << rec.recovery_blocks() << " blocks of " << human_bytes(rec.block_bytes)
                  << "): any " << rec.level << (rec.level == 1 ? " disc" : " discs")
                  << " of the set can be lost entirely and rebuilt with isoprofile repair\n";
    // Repeats the options of the preview so that the real split gets the same ones: a recovery of
    // 2 adds "--recovery 2", 0 adds "--no-recovery", and a negative value adds neither.
    if (o.preview)
        std::cout << "nothing was made; make the parts with: isoprofile split " << profile_ref(info)
                  << (o.size.empty() ? "" : " --size " + o.size)
                  << (o.recovery > 0 ? " --recovery " + std::to_string(o.recovery) : "")
                  << (o.recovery == 0 ? " --no-recovery" : "") << "\n";
    else
        std::cout << "each image holds the set's index as DISCSET.TXT; build them one after "
                     "another with: isoprofile build PROFILE --wait\n";
    return kOk;
}

} // namespace cli
