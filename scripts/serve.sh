#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds, then serves the ISO images page from the sandbox with sample volumes:
# on http://127.0.0.1:8080/ of this machine (ISOPROFILE_WEB_PORT for another
# port; ISOPROFILE_WEB_LISTEN for other addresses, served only once the page has
# a password: see scripts/web-access.sh) until Ctrl-C or SIGTERM, which both end
# everything it started. The sandbox has its own network: socat listens here and
# hands each connection itself to BusyBox httpd started for it in the sandbox
# (inetd mode), so that the server sees every client's own address.
# ISOPROFILE_SERVE_BUILD_DIR serves a build made already (nothing is installed or
# built).
set -eu
cd "$(dirname "$0")/.."
repo=$PWD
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
listen=${ISOPROFILE_WEB_LISTEN:-127.0.0.1}
. scripts/web-access.sh
check_listen "$listen"
mkdir -p "$run"
ready="$run/ready"
rm -f "$ready"
ISOPROFILE_WEB_LISTEN=$listen sh tests/support/sandbox.sh sh scripts/serve-inside.sh "$build" "$ready" &
inside=$!
bridges=""
# unshare waits for the sandbox and ignores SIGTERM; the sandbox's first process
# takes everything in the sandbox with it when it ends.
stop() {
    for first in $(ps -o pid= --ppid "$inside" 2>/dev/null); do
        kill -KILL "$first" 2>/dev/null || true
    done
    kill "$inside" 2>/dev/null || true
    for b in $bridges; do kill "$b" 2>/dev/null || true; done
}
trap 'stop; exit 0' INT TERM
trap stop EXIT
i=0
until [ -e "$ready" ]; do
    i=$((i + 1))
    kill -0 "$inside" 2>/dev/null && [ "$i" -lt 600 ] || { echo "isoprofile: the server did not start" >&2; exit 1; }
    sleep 0.1
done
first=$(ps -o pid= --ppid "$inside" | tr -d ' ')
enter="nsenter -t $first -m -n -p"
[ "$(id -u)" -eq 0 ] || enter="nsenter -t $first -U -m -n -p"
# What the sandbox gives its commands: save_mtd on PATH, the interface's MAC.
export PATH="$repo/tools:$PATH" ISOPROFILE_TEST_MAC=02005E100001
ISOPROFILE_WEB_HOSTS=$(served_hosts "$listen" "$port")
export ISOPROFILE_WEB_HOSTS
for address in $listen; do
    # nofork: httpd's standard input and output are the connection itself.
    socat "TCP-LISTEN:$port,bind=$address,reuseaddr,fork" \
        "EXEC:$enter busybox httpd -i -h /tmp/www -c /tmp/www.httpd.conf,nofork" &
    bridges="$bridges $!"
    echo "isoprofile: the page is at http://$(bracketed "$address"):$port/ (Ctrl-C ends it)"
done
wait $bridges
