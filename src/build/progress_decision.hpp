// The decision a poll draws from the progress log's last line.
#pragma once

namespace isoprofile {

enum class BuildState { Running, Failed, Succeeded };

struct PollDecision {
    BuildState state;
    int percentage; // meaningful for Running: 0..99
};

// line: the last line as read (at most 255 characters, newline included when it
// fit), or null when nothing was read; running: the build was seen at work;
// percentage: the caller's value, already clamped to 0..99.
PollDecision decide_last_line(const char *line, bool running, int percentage);

// A final status line of a job whose whole run succeeded.
bool reports_success(const char *line);

} // namespace isoprofile
