#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: public_surface.sh LIB SYMBOL_LIST INCLUDE_DIR CC CXX
set -eu
lib=$1 list=$2 inc=$3 cc=$4 cxx=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nm -D --defined-only "$lib" | awk '$2 ~ /^[TtDdBbRrVvWwi]$/ {print $3}' | sed 's/@.*//' |
    grep -v '^ISOPROFILE_1$' | sort -u >"$work/actual"
sort -u "$list" >"$work/expected"
if ! diff -u "$work/expected" "$work/actual"; then
    echo "exported symbols differ from the list (- missing, + extra)"
    exit 1
fi
printf '#include "isoprofile.h"\nint main(void) { IsoImgInfo i; (void)i; return 0; }\n' >"$work/h.c"
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -I"$inc" -c "$work/h.c" -o "$work/h.o"
cp "$work/h.c" "$work/h.cpp"
"$cxx" -std=c++11 -Wall -Wextra -Werror -pedantic -I"$inc" -c "$work/h.cpp" -o "$work/hpp.o"
echo "public surface: $(wc -l <"$work/actual") symbols, header compiles as C99 and C++"
