// SPDX-License-Identifier: MIT
// Where the tool's own words go: quiet and JSON modes, warnings, the error stream.
#pragma once

#include <cstdio>
#include <string>

namespace frontend {

// Where the tool's own words go. The library's and its commands' messages
// (opendir:, tar:, rm: ...) go to /dev/null: the tool says what happened itself.
struct Output {
    bool quiet = false; // -q: errors only
    bool json = false;  // --json where a command has it
};
Output &output();
// The tool's error stream (the standard error the tool was started with).
FILE *error_stream();
// From here on the standard error of this process and its children is /dev/null;
// error_stream() keeps the original.
void silence_library_messages();

} // namespace frontend
