#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build tree into a fresh prefix and builds a C program against it
# with pkg-config and with CMake's find_package; both programs must run.
# usage: package_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
lib=$(ls -d "$work"/prefix/lib*)
test -x "$work/prefix/bin/isoprofile" && test -x "$work/prefix/bin/save_mtd"
readelf -d "$lib"/libisoprofile.so.1 | grep -q 'SONAME.*libisoprofile.so.1'
export PKG_CONFIG_PATH="$lib/pkgconfig"
cc $(pkg-config --cflags isoprofile) -o "$work/with-pc" "$src/tests/package/consumer.c" $(pkg-config --libs isoprofile)
LD_LIBRARY_PATH="$lib" "$work/with-pc"
cmake -S "$src/tests/package" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"
"$work/prefix/bin/isoprofile" --help >/dev/null
# The man page renders without a warning; the completion offers the subcommands
# and a subcommand's options.
man_page="$work/prefix/share/man/man1/isoprofile.1"
test -f "$man_page"
warnings=$(MANWIDTH=80 man --warnings -l "$man_page" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "man page warnings: $warnings" >&2; exit 1; }
MANWIDTH=80 man -l "$man_page" | grep -q "EXIT STATUS"
completion="$work/prefix/share/bash-completion/completions/isoprofile"
offered=$(bash -c '. "$1"; COMP_WORDS=(isoprofile bu); COMP_CWORD=1; _isoprofile; echo "${COMPREPLY[*]}"' _ "$completion")
[ "$offered" = build ] || { echo "completion of 'bu': $offered" >&2; exit 1; }
offered=$(bash -c '. "$1"; COMP_WORDS=(isoprofile status --w); COMP_CWORD=2; _isoprofile; echo "${COMPREPLY[*]}"' _ "$completion")
[ "$offered" = --wait ] || { echo "completion of 'status --w': $offered" >&2; exit 1; }
echo "package: installed, consumed with pkg-config and find_package; man page and completion checked"
