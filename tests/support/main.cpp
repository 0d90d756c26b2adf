// SPDX-License-Identifier: MIT
// Test main. Inside the sandbox the test process is PID 1 of its namespace and
// inherits every orphaned build job: a child runs the tests while PID 1 reaps.
// When the tests end, PID 1 ends with them: its exit takes down whatever a failed
// test left behind (a gated build, a terminal server), so a failure never hangs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (getpid() == 1) {
        pid_t child = fork();
        if (child < 0) return 2;
        if (child > 0) {
            int status = 0, rc = 2;
            for (;;) {
                pid_t p = wait(&status);
                if (p < 0) break;
                if (p == child) {
                    rc = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
                    break;
                }
            }
            return rc;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
