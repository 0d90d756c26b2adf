#!/bin/sh
# Builds and runs the test suites in the sandbox: the host suite and the 32-bit
# ARM (armel) suite under qemu-arm.
#   sh scripts/test.sh            both suites
#   sh scripts/test.sh host       the host suite only
#   sh scripts/test.sh armel      the armel suite only
# Further arguments go to ctest (for example: sh scripts/test.sh host -R build_tests).
set -eu
cd "$(dirname "$0")/.."
suites="host armel"
case "${1:-}" in host | armel) suites=$1; shift ;; esac
sh scripts/install-deps.sh
for suite in $suites; do
    echo "== $suite suite"
    if [ "$suite" = host ]; then
        cmake --preset debug >/dev/null
        cmake --build --preset debug
        ctest --preset debug -j "$(nproc)" "$@"
    else
        sh scripts/armel-sysroot.sh "$PWD/out/armel-sysroot"
        cmake --preset armel >/dev/null
        cmake --build --preset armel
        ctest --preset armel -j "$(nproc)" "$@"
    fi
done
