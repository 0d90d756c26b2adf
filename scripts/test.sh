#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds and runs the test suites in the sandbox:
#   host    the suite on this machine
#   armel   the same suite cross-built for 32-bit ARM, run under qemu-arm
#   asan    the host suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#   fuzz    each libFuzzer target for a bounded time (ISOPROFILE_FUZZ_SECONDS, 20)
#   package the Debian packages for this machine's architecture: lintian, and an
#           install into a clean root where a C program is built against them
#   sh scripts/test.sh              all five
#   sh scripts/test.sh host         one of them (several may be named)
# Arguments after "--" go to ctest (sh scripts/test.sh host -- -R build_tests).
set -eu
cd "$(dirname "$0")/.."
suites=""
while [ $# -gt 0 ]; do
    case "$1" in
    host | armel | asan | fuzz | package) suites="$suites $1"; shift ;;
    --) shift; break ;;
    *) break ;;
    esac
done
[ -n "$suites" ] || suites="host armel asan fuzz package"
# What the chosen suites need, and no more.
roles=""
for suite in $suites; do
    case "$suite" in
    host) roles="$roles test web" ;;
    armel) roles="$roles test web armel" ;;
    asan) roles="$roles test web clang" ;;
    fuzz) roles="$roles build clang" ;;
    package) roles="$roles package run" ;;
    esac
done
sh scripts/install-deps.sh $roles
jobs=$(nproc)
passed=0
failed=""
# One seed for the generated trees of the whole run, said in the summary: a
# failure comes again with ISOPROFILE_TEST_SEED=N. The soak tests add their counts
# to the notes (ctest shows nothing of a test that passes).
ISOPROFILE_TEST_SEED=${ISOPROFILE_TEST_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
export ISOPROFILE_TEST_SEED
ISOPROFILE_TEST_NOTES="$PWD/out/test-notes.txt"
export ISOPROFILE_TEST_NOTES
mkdir -p out
: >"$ISOPROFILE_TEST_NOTES"
# One suite; a failing step ends it (and only it). Steps are joined with "&&":
# "set -e" does not act inside the condition of an "if".
run_suite() {
    suite=$1
    shift
    case "$suite" in
    host)
        cmake --preset debug >/dev/null && cmake --build --preset debug &&
            ctest --preset debug -j "$jobs" "$@"
        ;;
    armel)
        sh scripts/armel-sysroot.sh "$PWD/out/armel-sysroot" &&
            cmake --preset armel >/dev/null && cmake --build --preset armel &&
            ctest --preset armel -j "$jobs" "$@"
        ;;
    asan)
        # The package test builds a plain program against the library: not for this build.
        cmake --preset asan >/dev/null && cmake --build --preset asan &&
            UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
                ctest --preset asan -j "$jobs" -E '^package$' "$@"
        ;;
    fuzz)
        sh tests/fuzz/run.sh "${ISOPROFILE_FUZZ_SECONDS:-20}"
        ;;
    package)
        sh scripts/package.sh "$(dpkg --print-architecture)"
        ;;
    esac
}
for suite in $suites; do
    echo "== $suite suite"
    echo "== $suite suite" >>"$ISOPROFILE_TEST_NOTES"
    if run_suite "$suite" "$@"; then
        passed=$((passed + 1))
    else
        echo "== $suite suite FAILED"
        failed="$failed $suite"
    fi
done
count=0
for suite in $failed; do count=$((count + 1)); done
echo "tree seed $ISOPROFILE_TEST_SEED (rerun with ISOPROFILE_TEST_SEED=$ISOPROFILE_TEST_SEED)"
grep -q '^soak' "$ISOPROFILE_TEST_NOTES" && grep '^== \|^soak' "$ISOPROFILE_TEST_NOTES" |
    awk '/^== /{suite=$2; next} {print suite ": " $0}'
echo "suites: $passed passed, $count failed${failed:+ (}${failed# }${failed:+)}"
[ -z "$failed" ]
