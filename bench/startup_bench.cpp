// SPDX-License-Identifier: MIT
// The tool's start-up: "isoprofile --version" beside "git --version", started and
// waited for from here, in alternating rounds of many runs; and the same tool
// built to read images without libisofs, which shows what loading verify's
// libraries at every start costs. Each line also counts the shared objects the
// program loads (as ldd lists them).
#include "bench_util.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The shared objects the dynamic loader maps for the program, the vDSO included.
int shared_objects(const std::string &program) {
    FILE *p = popen(("LD_TRACE_LOADED_OBJECTS=1 " + program + " 2>/dev/null").c_str(), "r");
    if (!p) return -1;
    int count = 0;
    char line[1024];
    while (fgets(line, sizeof line, p))
        ++count;
    pclose(p);
    return count;
}

struct Program {
    std::string label;
    std::vector<std::string> args;
    std::vector<double> ms; // per run, one median per round
};

} // namespace

int main(int argc, char **argv) {
    bench::require_sandbox();
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
    std::vector<Program> programs = {
        {"isoprofile --version", {bench::beside_bench("isoprofile"), "--version"}, {}},
        {"without libisofs", {bench::beside_bench("isoprofile_cli_isoinfo"), "--version"}, {}},
        {"git --version", {"git", "--version"}, {}},
    };
    for (Program &p : programs)
        if (!bench::ran_well(bench::run_quiet(p.args))) {
            std::printf("start-up: %s cannot be run here\n", p.label.c_str());
            p.args.clear();
        }
    if (programs[0].args.empty() || programs[2].args.empty()) return 0;
    for (int r = 0; r < rounds; ++r)
        for (Program &p : programs) {
            if (p.args.empty()) continue;
            const double s = bench::timed([&] {
                for (int i = 0; i < runs; ++i)
                    bench::ran_well(bench::run_quiet(p.args));
            });
            p.ms.push_back(s * 1000 / runs);
        }
    for (const Program &p : programs) {
        if (p.ms.empty()) continue;
        std::printf(
            "%-22s %.2f ms a start (%.2f-%.2f over %d rounds of %d), %d shared objects\n",
            p.label.c_str(), bench::median(p.ms), *std::min_element(p.ms.begin(), p.ms.end()),
            *std::max_element(p.ms.begin(), p.ms.end()), rounds, runs, shared_objects(p.args[0]));
    }
    const double tool = bench::median(programs[0].ms), git = bench::median(programs[2].ms);
    std::printf("start-up: isoprofile %.2f ms, git --version %.2f ms, ratio %.2f (target 2)\n",
                tool, git, tool / git);
    return 0;
}
