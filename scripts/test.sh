#!/bin/sh
# Builds the library and runs the whole test suite in the sandbox.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug -j "$(nproc)" "$@"
