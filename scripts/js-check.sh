#!/bin/sh
# SPDX-License-Identifier: MIT
# The page's JavaScript parses (node --check, no network) and declares strict
# mode at its top.
#   sh scripts/js-check.sh [node]
set -eu
cd "$(dirname "$0")/.."
node=${1:-node}
status=0
for f in tools/web/www/*.js; do
    "$node" --check "$f" || status=1
    head -n 5 "$f" | grep -q "'use strict'" || { echo "$f: no 'use strict' at its top"; status=1; }
done
exit $status
