#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages: sh scripts/package.sh [ARCH...] (default: the host's
# architecture and armel, cross-built). They land in out/packages/<arch>/. The
# host's are checked with lintian and installed into a clean root, where a C
# program is built against them with pkg-config and run, and isoprofile --help runs.
set -eu
cd "$(dirname "$0")/.."
top=$PWD
host=$(dpkg --print-architecture)
arches=${*:-$host armel}

roles="package run"
for a in $arches; do
    [ "$a" = "$host" ] || roles="$roles armel"
done
sh scripts/install-deps.sh $roles

for a in $arches; do
    work="$top/out/packages/build-$a"
    rm -rf "$work" "$top/out/packages/$a"
    mkdir -p "$work/src" "$top/out/packages/$a"
    # The tree as it stands, without build output.
    tar -C "$top" --exclude=./out --exclude=./.git -cf - . | tar -C "$work/src" -xf -
    if [ "$a" = "$host" ]; then
        (cd "$work/src" && dpkg-buildpackage -us -uc -b)
    else
        [ "$a" = armel ] || { echo "only armel is cross-built" >&2; exit 2; }
        # Build dependencies come from the unpacked armel sysroot: -d.
        sh scripts/armel-sysroot.sh "$top/out/armel-sysroot"
        (cd "$work/src" && ISOPROFILE_ARMEL_SYSROOT="$top/out/armel-sysroot" \
            dpkg-buildpackage -us -uc -b -d -a"$a" -Pcross,nocheck)
    fi
    mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$top/out/packages/$a/"
    echo "== packages for $a:"
    ls "$top/out/packages/$a"
done

case " $arches " in *" $host "*) ;; *) exit 0 ;; esac
echo "== lintian"
lintian --fail-on error \
    "$top"/out/packages/"$host"/*.changes

echo "== install into a clean root"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# The clean root has no libc of its own: dependencies are the host's.
dpkg --root="$root" --force-depends --force-script-chrootless -i \
    "$top"/out/packages/"$host"/libisoprofile1_*.deb \
    "$top"/out/packages/"$host"/libisoprofile-dev_*.deb \
    "$top"/out/packages/"$host"/isoprofile_*.deb >/dev/null 2>&1
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib="$root/usr/lib/$ma"
export PKG_CONFIG_PATH="$lib/pkgconfig" PKG_CONFIG_LIBDIR="$lib/pkgconfig"
cc $(pkg-config --cflags isoprofile) -o "$root/consumer" "$top/tests/package/consumer.c" \
    $(pkg-config --libs isoprofile) -Wl,-rpath-link,"$lib"
LD_LIBRARY_PATH="$lib" "$root/consumer"
LD_LIBRARY_PATH="$lib" "$root/usr/bin/isoprofile" --help >/dev/null
test ! -e "$root/usr/bin/save_mtd"
echo "package: built, lintian-clean, installed into a clean root, consumed with pkg-config"
