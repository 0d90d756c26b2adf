#!/bin/sh
# SPDX-License-Identifier: MIT
# The soak test for longer than CI runs it: sh scripts/soak-long.sh SECONDS [SEED]
set -eu
cd "$(dirname "$0")/.."
cmake --preset debug >/dev/null
cmake --build --preset debug --target soak_tests
ISOPROFILE_SOAK_SECONDS="${1:-600}" ISOPROFILE_SOAK_SEED="${2:-$(date +%s)}" \
    sh tests/support/sandbox.sh out/debug/tests/soak_tests
