// SPDX-License-Identifier: MIT
// A command reads the profile's configuration once, when it finds the profile,
// and hands it on: the opens of isoimgconf.xml by one run of the tool (the
// library's calls and every child process included), counted with strace.
#include "cli_fixture.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace testsupport {
namespace {

class ConfigOpens : public Cli {
  protected:
    // The opens of the profile's configuration file itself (not the copies an
    // edit writes beside it) by one run of the tool.
    int opens(const std::string &args) {
        // A sanitizer's leak check cannot run under ptrace: off for the traced run.
        const ToolRun r = run("env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=open,openat "
                              "-o /tmp/opens.trace " ISOPROFILE_CLI,
                              args);
        EXPECT_EQ(0, r.status) << args << ": " << r.err;
        std::ifstream trace("/tmp/opens.trace");
        int n = 0;
        for (std::string line; std::getline(trace, line);)
            n += line.find("/isoimgconf.xml\"") != std::string::npos;
        return n;
    }
};

TEST_F(ConfigOpens, ABuildAndAStatusReadTheConfigurationAFewTimes) {
    if (!exists("/usr/bin/strace"))
        GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh test)";
    saved_profile("Img");
    // The names index as later commands find it: written once the catalogue
    // folder has been unchanged for a second.
    ASSERT_TRUE(wait_until([&] {
        tool("status Img");
        return exists(vol + "/.systemfile/isoprofile-names");
    }));
    const struct {
        const char *args;
        int most;
    } cases[] = {{"build Img --wait -q", 6}, {"status Img", 2}, {"status Img --json", 2}};
    for (const auto &c : cases)
        EXPECT_LE(opens(c.args), c.most) << c.args;
}

} // namespace
} // namespace testsupport
