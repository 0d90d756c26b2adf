// The last-line decision of a poll: a percentage within 0..99 while running, and
// success only for the exact final status line of a whole job.
#include "build/progress_decision.hpp"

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
    for (bool running : {false, true}) {
        PollDecision d = decide_last_line(line.c_str(), running, percentage);
        if (d.state == BuildState::Running && (!running || d.percentage < 0 || d.percentage > 99))
            abort();
        if (d.state == BuildState::Succeeded && line != "Create iso image last status : 0\n" &&
            line.find("Create iso image last status :") == std::string::npos)
            abort();
        if (d.state == BuildState::Succeeded && !reports_success(line.c_str())) abort();
    }
    PollDecision none = decide_last_line(nullptr, false, percentage);
    if (none.state != BuildState::Failed) abort();
    return 0;
}
