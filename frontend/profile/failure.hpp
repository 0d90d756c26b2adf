// SPDX-License-Identifier: MIT
// How a front-end operation fails: the kind of failure (the tool's exit status),
// its message and the next steps it names.
#pragma once

#include "next_step.hpp"

#include <string>
#include <vector>

namespace frontend {

// Exit statuses of the tool, one per kind of failure.
enum Exit : int {
    kOk = 0,
    kFailed = 1,
    kUsage = 2,
    kNoSuchProfile = 3,
    kDestination = 4,
    kNoSpace = 5,
    kBuildRunning = 6,
    kBuildFailed = 7,
    kMissing = 8,
    kCheckFound = 9,
    kVerifyFound = 10,
    kAmbiguous = 11,
    kFilesSkipped = 12,       // built, but genisoimage left out files it could not read
    kAddedWithOmissions = 13, // added, with entries of the sources left out (each named)
    kNothingSelected = 14,    // a build or check of an empty selection
    kTooBig = 15,       // the image is larger than its disc: refused, or built with --oversize
    kStopped = 16,      // the build was stopped before its end
    kInterrupted = 130, // Ctrl-C: following a build (which goes on), or before any build
};

// A failure: its kind (the tool's exit status), what happened, and what to do
// next as data (next_step.hpp) marked in the message, for the front end that
// shows it to word.
struct Failure {
    Exit status;
    std::string message;
    std::vector<Next> next() const { return next_steps(message); }
};

} // namespace frontend
