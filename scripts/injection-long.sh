#!/bin/sh
# SPDX-License-Identifier: MIT
# The injection test with many more cases: sh scripts/injection-long.sh [CASES] [SEED]
set -eu
cd "$(dirname "$0")/.."
cmake --preset debug >/dev/null
cmake --build --preset debug >/dev/null
export ISOPROFILE_INJECTION_CASES=${1:-20000}
[ -z "${2:-}" ] || export ISOPROFILE_INJECTION_SEED=$2
exec sh tests/support/sandbox.sh out/debug/tests/hostile_tests
