#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the fuzzers and runs each for a bounded time on a copy of its corpus.
#   sh tests/fuzz/run.sh [SECONDS_EACH]     (CI: 20; longer by hand)
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
total=0
for name in config_reader progress_line shell_escape profile_dir_name; do
    work=$(mktemp -d)
    cp tests/fuzz/corpus/$name/* "$work/"
    log=$(mktemp)
    if ! "out/fuzz/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=4096 \
        -artifact_prefix="out/fuzz/${name}-" "$work" >"$log" 2>&1; then
        tail -40 "$log"
        echo "fuzz: $name found a fault (artifact in out/fuzz/)"
        exit 1
    fi
    runs=$(grep -o 'Done [0-9]* runs' "$log" | grep -o '[0-9]*' || echo 0)
    echo "fuzz: $name $runs executions in ${seconds}s, no fault"
    total=$((total + runs))
    rm -rf "$work" "$log"
done
echo "fuzz: $total executions in all"
