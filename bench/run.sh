#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the release tree and runs the benchmarks in the sandbox: bench/run.sh [NAME...]
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh build run serve bench
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
names=${*:-mirror_bench build_bench catalogue_bench checksums_bench web_bench}
for n in $names; do
    echo "== $n"
    if [ "$n" = web_bench ]; then
        sh tests/support/sandbox.sh /usr/bin/python3 bench/web_bench.py "$PWD/out/release"
    else
        sh tests/support/sandbox.sh "out/release/bench/$n"
    fi
done
