#!/bin/sh
# SPDX-License-Identifier: MIT
# The version in the header's macros, the project, the SONAME, the package and the
# changelog agree. usage: versions.sh SOURCE_DIR LIBRARY
set -eu
src=$1 lib=$2
macro() { sed -n "s/^#define ISOPROFILE_VERSION_$1 \([0-9]*\)$/\1/p" "$src/include/isoprofile.h"; }
header="$(macro MAJOR).$(macro MINOR).$(macro PATCH)"
project=$(sed -n 's/^project(isoprofile VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
package=$(sed -n '1s/^isoprofile (\([0-9.]*\)-[0-9]*).*/\1/p' "$src/debian/changelog")
released=$(sed -n 's/^## \[\([0-9][0-9.]*\)\].*/\1/p' "$src/CHANGELOG.md" | head -n 1)
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[libisoprofile\.so\.\([0-9]*\)\].*/\1/p')
fail=0
for v in "$project" "$package" "$released"; do
    [ "$v" = "$header" ] || fail=1
done
[ "$soname" = "$(macro MAJOR)" ] || fail=1
grep -q "^libisoprofile.so.$soname libisoprofile$soname " "$src/debian/libisoprofile1.symbols" || fail=1
echo "versions: header $header, project $project, package $package, changelog $released, SONAME $soname"
exit $fail
