#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the release tree and runs the benchmarks in the sandbox: bench/run.sh [NAME...]
# With --armel, the 32-bit ARM release build under qemu-arm (its anchors too, from
# Debian's armel packages): bench/run.sh --armel checksums_bench
set -eu
cd "$(dirname "$0")/.."
armel=false
if [ "${1:-}" = --armel ]; then
    armel=true
    shift
fi
if $armel; then
    sh scripts/install-deps.sh build run serve bench armel
    root="$PWD/out/armel-sysroot"
    sh scripts/armel-sysroot.sh "$root"
    # sha256sum as an armel machine runs it: Debian's armel coreutils, unpacked
    # into the sysroot the benchmarks run on.
    (cd "$root/debs" && for p in coreutils libattr1 libgmp10 libselinux1 libpcre2-8-0; do
        ls "${p}"_*_armel.deb >/dev/null 2>&1 || apt-get download -qq "$p:armel"
        dpkg -x "${p}"_*_armel.deb "$root"
    done)
    cmake --preset armel-release >/dev/null
    cmake --build --preset armel-release >/dev/null
    bin=out/armel-release/bench
    run="qemu-arm -L $root"
    export ISOPROFILE_BENCH_SHA256SUM="$run $root/usr/bin/sha256sum"
    # The programs a benchmark starts itself (the job helper), under the same emulator.
    export ISOPROFILE_BENCH_RUN="$run"
    # Emulated, the pass over 4 GiB would take minutes; 1 GiB gives the ratio.
    export ISOPROFILE_BENCH_MIB="${ISOPROFILE_BENCH_MIB:-1024}"
else
    sh scripts/install-deps.sh build run serve bench
    cmake --preset release >/dev/null
    cmake --build --preset release >/dev/null
    bin=out/release/bench
    run=""
fi
# Every benchmark program (bench/*_bench.cpp), then the web back end's.
if [ $# -gt 0 ]; then
    names=$*
else
    names="$(cd bench && ls *_bench.cpp | sed 's/\.cpp$//')"
    $armel || names="$names web_bench"
fi
for n in $names; do
    echo "== $n"
    if [ "$n" = web_bench ]; then
        sh tests/support/sandbox.sh /usr/bin/python3 bench/web_bench.py "$PWD/out/release"
    else
        sh tests/support/sandbox.sh $run "$bin/$n"
    fi
done
