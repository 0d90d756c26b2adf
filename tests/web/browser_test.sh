#!/bin/sh
# SPDX-License-Identifier: MIT
# The page's tests in Chromium: fetches axe-core from the npm registry once into
# CACHE (out/...), then runs browser_test.py in the sandbox, which has no network.
#   sh tests/web/browser_test.sh BUILD_DIR SCREENSHOT_DIR CACHE
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shots=$2
cache=$3
version=4.10.3
axe="$cache/axe-core-$version/node_modules/axe-core/axe.min.js"
if [ ! -s "$axe" ]; then
    mkdir -p "$cache"
    rm -rf "$cache/axe-core-$version.part"
    npm install --prefix "$cache/axe-core-$version.part" --cache "$cache/npm" --no-audit --no-fund \
        --no-save --loglevel=error "axe-core@$version" >&2
    rm -rf "$cache/axe-core-$version"
    mv "$cache/axe-core-$version.part" "$cache/axe-core-$version"
fi
python=$(command -v /usr/bin/python3 || command -v python3)
exec sh "$here/../support/sandbox.sh" "$python" "$here/browser_test.py" "$build" "$shots" "$axe"
