#!/bin/sh
# SPDX-License-Identifier: MIT
# scripts/serve.sh ends everything it started when it gets SIGTERM (as from
# kill or a service manager), not only on Ctrl-C: no httpd, no socat, no
# sandbox left running, and the port closed. Beyond loopback it needs a password.
#   sh tests/web/serve_test.sh BUILD_DIR
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
port=$((20000 + $$ % 20000))
log="$build/serve-test.log"

# Every process below pid, as the host sees them (the sandbox's too).
tree() {
    all=$1
    for kid in $(ps -o pid= --ppid "$1" 2>/dev/null); do
        all="$all $(tree "$kid")"
    done
    echo "$all"
}
answers() {
    python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=5)' \
        "http://127.0.0.1:$port/" 2>/dev/null
}

# Beyond loopback without a password: refused before anything starts, saying how.
if ISOPROFILE_WEB_PASSWD="$build/no-such-passwd" ISOPROFILE_WEB_LISTEN="127.0.0.1 192.0.2.1" \
    ISOPROFILE_SERVE_BUILD_DIR=$build ISOPROFILE_WEB_PORT=$port sh "$repo/scripts/serve.sh" > "$log" 2>&1; then
    echo "serve.sh served beyond loopback without a password" >&2
    exit 1
fi
grep -q 'Set one with "isoprofile-web passwd"' "$log" || { cat "$log" >&2; exit 1; }

ISOPROFILE_SERVE_BUILD_DIR=$build ISOPROFILE_WEB_PORT=$port sh "$repo/scripts/serve.sh" > "$log" 2>&1 &
serve=$!
i=0
until answers; do
    i=$((i + 1))
    if [ "$i" -ge 600 ] || ! kill -0 "$serve" 2>/dev/null; then
        echo "serve.sh did not start serving:" >&2
        cat "$log" >&2
        kill -TERM "$serve" 2>/dev/null || true
        exit 1
    fi
    sleep 0.1
done
started=$(tree "$serve")
ps -o pid=,args= -p "$(echo $started | tr ' ' ',')" | grep -q "socat TCP-LISTEN" ||
    { echo "no socat among the processes of serve.sh: $started" >&2; exit 1; }

kill -TERM "$serve"
wait "$serve" || true
i=0
while :; do
    left=""
    for p in $started; do
        kill -0 "$p" 2>/dev/null && left="$left $p"
    done
    [ -n "$left" ] || break
    i=$((i + 1))
    if [ "$i" -ge 100 ]; then
        echo "left running after SIGTERM:" >&2
        ps -o pid=,args= -p "$(echo $left | tr ' ' ',')" >&2
        for p in $left; do kill -KILL "$p" 2>/dev/null || true; done
        exit 1
    fi
    sleep 0.1
done
if answers; then
    echo "port $port still answers after SIGTERM" >&2
    exit 1
fi
echo "serve.sh ended all $(echo $started | wc -w) processes it started on SIGTERM"
