#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds, then serves the ISO images page from the sandbox with sample volumes:
# BusyBox httpd with the CGI program, reachable on http://127.0.0.1:8080/ of this
# machine (ISOPROFILE_WEB_PORT for another port) until Ctrl-C or SIGTERM, which
# both end everything it started. The sandbox has its own network: socat carries
# the port through a socket in out/serve/. ISOPROFILE_SERVE_BUILD_DIR serves a
# build made already (nothing is installed or built).
set -eu
cd "$(dirname "$0")/.."
if [ -n "${ISOPROFILE_SERVE_BUILD_DIR:-}" ]; then
    build=$(cd "$ISOPROFILE_SERVE_BUILD_DIR" && pwd)
    run="$build/serve"
else
    sh scripts/install-deps.sh build run serve
    cmake --preset release >/dev/null
    cmake --build --preset release
    build="$PWD/out/release"
    run="$PWD/out/serve"
fi
port=${ISOPROFILE_WEB_PORT:-8080}
mkdir -p "$run"
sock="$run/httpd.sock"
rm -f "$sock"
sh tests/support/sandbox.sh sh scripts/serve-inside.sh "$build" "$sock" &
inside=$!
# unshare waits for the sandbox and ignores SIGTERM; the sandbox's first process
# takes everything in the sandbox with it when it ends.
stop() {
    for first in $(ps -o pid= --ppid "$inside" 2>/dev/null); do
        kill -KILL "$first" 2>/dev/null || true
    done
    kill "$inside" 2>/dev/null || true
    [ -z "${bridge:-}" ] || kill "$bridge" 2>/dev/null || true
}
trap 'stop; exit 0' INT TERM
trap stop EXIT
i=0
until [ -S "$sock" ]; do
    i=$((i + 1))
    kill -0 "$inside" 2>/dev/null && [ "$i" -lt 600 ] || { echo "isoprofile: the server did not start" >&2; exit 1; }
    sleep 0.1
done
socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$sock" &
bridge=$!
wait "$bridge"
