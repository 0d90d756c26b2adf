// SPDX-License-Identifier: MIT
// Test main. Inside the sandbox the test process is PID 1 of its namespace and
// inherits every orphaned build job: a child runs the tests while PID 1 reaps.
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
                if (p == child) rc = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
            }
            return rc;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
