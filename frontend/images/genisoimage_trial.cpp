// SPDX-License-Identifier: MIT
#include "genisoimage_trial.hpp"
#include "isoprofile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace frontend {

namespace {

// The folder, the options (escaped by the library), the output; stdout carries
// nothing when the image goes to a file.
constexpr char kTrial[] = "cd %s && genisoimage %s%s t 2>&1";
// What stands before the name in genisoimage's message; ") encountered" closes it.
constexpr char kBadName[] = "Incorrectly encoded string (";

} // namespace

// Runs the command through the shell and sorts its output line by line; one line can set several
// fields. When the command cannot be built or started, the Trial comes back with ran false and
// nothing else set.
Trial genisoimage_trial(const std::string &folder, const std::string &options,
                        const std::string &output) {
    Trial t;
    char *in = shell_string_encode(folder.c_str());
    char *out = shell_string_encode(output.c_str());
    std::string cmd;
    if (in && out) {
        // The first call only measures; the extra byte is for the terminating null, which pop_back
        // takes off again.
        const int n = snprintf(nullptr, 0, kTrial, in, options.c_str(), out);
        cmd.resize(static_cast<size_t>(n) + 1);
        snprintf(&cmd[0], cmd.size(), kTrial, in, options.c_str(), out);
        cmd.pop_back();
    }
    free(in);
    free(out);
    if (cmd.empty()) return t;
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe) return t;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (l.find(strerror(ENOSPC)) != std::string::npos ||
            l.find(strerror(EDQUOT)) != std::string::npos)
            t.no_room = true;
        if (l.find("genisoimage:") != std::string::npos ||
            l.find("Incorrectly encoded") != std::string::npos ||
            l.find("Aborting") != std::string::npos)
            t.refused.push_back(l);
        // Searched from the right, so a name that itself holds ") encountered" stays whole. The
        // prefix has no ")", so an end after at also lies after the prefix and the length cannot
        // wrap.
        const size_t at = l.find(kBadName), end = l.rfind(") encountered");
        if (at != std::string::npos && end != std::string::npos && end > at)
            t.bad_names.push_back(l.substr(at + strlen(kBadName), end - at - strlen(kBadName)));
    }
    // The shell's status: 0 needs both cd and genisoimage to succeed.
    t.ran = pclose(pipe) == 0;
    return t;
}

} // namespace frontend
