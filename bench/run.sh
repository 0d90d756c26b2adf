#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the release tree and runs the benchmarks in the sandbox: bench/run.sh [NAME...]
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh build run serve bench
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
# Every benchmark program (bench/*_bench.cpp), then the web back end's.
if [ $# -gt 0 ]; then
    names=$*
else
    names="$(cd bench && ls *_bench.cpp | sed 's/\.cpp$//') web_bench"
fi
for n in $names; do
    echo "== $n"
    if [ "$n" = web_bench ]; then
        sh tests/support/sandbox.sh /usr/bin/python3 bench/web_bench.py "$PWD/out/release"
    else
        sh tests/support/sandbox.sh "out/release/bench/$n"
    fi
done
