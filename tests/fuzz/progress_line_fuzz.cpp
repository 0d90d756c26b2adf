// SPDX-License-Identifier: MIT
// The poll's decision: a percentage within 0..99 while running, success only for
// the exact final status line of a whole job, and nothing settled while a launch
// is under way.
#include "image/job_state.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace isoprofile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int percentage = data[0] % 100;
    std::string line(reinterpret_cast<const char *>(data + 1), size - 1 > 255 ? 255 : size - 1);
    line = line.c_str(); // what fgets can hand over stops at a NUL
    for (int bits = 0; bits < 4; ++bits) {
        JobEvidence e;
        e.writer_at_work = bits & 1;
        e.job_seen = bits & 2;
        e.last_line = line.c_str();
        const bool running = e.job_seen || e.writer_at_work;
        PollDecision d = decide(e, percentage);
        if (d.state == BuildState::Running && (!running || d.percentage < 0 || d.percentage > 99))
            abort();
        if (e.writer_at_work && d.state != BuildState::Running) abort();
        if (d.state == BuildState::Succeeded && !reports_success(line.c_str())) abort();
    }
    JobEvidence none;
    if (decide(none, percentage).state != BuildState::Failed) abort();
    return 0;
}
