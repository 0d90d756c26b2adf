// SPDX-License-Identifier: MIT
// Stopping a running build: the job's whole process group ends, its unfinished
// image is removed, the previous image stays in its destination, and the outcome
// reads "stopped".
#pragma once

#include "isoprofile.h"

#include <string>

namespace frontend {

enum class StopOutcome {
    Stopped,    // the job was ended; the status reads "no image", stopped
    NotRunning, // no build of the profile was running
    Ended,      // the build ended on its own before it could be stopped
};

// Ends the profile's running build and settles its status; throws kFailed when
// the job cannot be ended (another user's job) or is only starting.
StopOutcome stop_build(const IsoImgInfo &info);

// The build ended because it was stopped: "no image", and the stop's note in the
// work directory (written before the job is ended, so that a poll settling the
// build meanwhile already finds it; a new launch's fresh work directory has none).
bool build_was_stopped(const IsoImgInfo &info);

} // namespace frontend
