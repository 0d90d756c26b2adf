#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the release tree and runs the benchmarks in the sandbox: bench/run.sh [NAME...]
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
names=${*:-mirror_bench build_bench catalogue_bench}
for n in $names; do
    echo "== $n"
    sh tests/support/sandbox.sh "out/release/bench/$n"
done
