#!/bin/sh
# SPDX-License-Identifier: MIT
# The sources as .clang-format has them: clang-format --dry-run --Werror over
# every C and C++ file of the project; the files that differ are named.
#   sh scripts/format-check.sh [clang-format]
set -eu
cd "$(dirname "$0")/.."
format=${1:-clang-format}
find src include platform frontend tools tests bench \
    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) -print | sort |
    xargs "$format" --dry-run --Werror
echo "format: as .clang-format has it"
