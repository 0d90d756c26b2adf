#!/bin/sh
# SPDX-License-Identifier: MIT
# clang-tidy's bugprone-exception-escape over the library's sources: no exported
# function (tests/exported_symbols.txt), destructor or noexcept function may let
# an exception out. Needs the debug build's compile_commands.json.
#   sh scripts/tidy.sh [build folder]
set -eu
cd "$(dirname "$0")/.."
build=${1:-out/debug}
[ -f "$build/compile_commands.json" ] ||
    cmake --preset debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
names=$(grep -v '^#' tests/exported_symbols.txt | grep . | paste -sd, -)
config="{Checks: '-*,bugprone-exception-escape', WarningsAsErrors: '*',
  CheckOptions: [{key: bugprone-exception-escape.FunctionsThatShouldNotThrow, value: '$names'}]}"
# shellcheck disable=SC2046
if out=$(clang-tidy --quiet -p "$build" --config="$config" \
    $(find src platform/src -name '*.cpp' | sort) 2>&1); then
    echo "exception escape: none"
else
    printf '%s\n' "$out" | grep -v 'warnings generated\|^Suppressed\|^Use -header-filter'
    exit 1
fi
