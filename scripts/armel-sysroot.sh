#!/bin/sh
# SPDX-License-Identifier: MIT
# Unpacks Debian's armel libxml2, libisofs, libudfread, nettle and libcrypt (and
# what they link) into a sysroot for the cross build: usage armel-sysroot.sh DIR. Installing them beside the
# host's packages fails when the two architectures' versions differ; unpacking
# does not. Debian's armel C and C++ runtime come too: the suite runs on them
# under qemu-arm (the cross toolchain's libc has no iconv modules, and libisofs
# reads Joliet names as UTF-16 through them).
set -eu
root=$1
# The stamp names the package list: a sysroot unpacked from another list is redone.
pkgs="libxml2 libxml2-dev libicu72 libicu-dev liblzma5 liblzma-dev zlib1g zlib1g-dev
libisofs6 libisofs-dev libacl1 libjte2 libbz2-1.0 libc6 libstdc++6 libgcc-s1 libnettle8 nettle-dev
libcrypt1 libcrypt-dev libudfread0 libudfread-dev"
stamp="$root/.complete-$(echo "$pkgs" | cksum | cut -d' ' -f1)"
[ -f "$stamp" ] && exit 0
if ! dpkg --print-foreign-architectures | grep -qx armel; then
    dpkg --add-architecture armel
    apt-get update -qq
fi
debs="$root/debs"
mkdir -p "$debs"
# apt downloads as its own user _apt, into a folder that user may write (else it
# warns for every package that it downloads as root, unsandboxed).
fetch=$(mktemp -d)
trap 'rm -rf "$fetch"' EXIT
chmod 755 "$fetch"
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$fetch"; fi
(cd "$fetch" && for p in $pkgs; do
    ls "$debs/${p}"_*_armel.deb >/dev/null 2>&1 || apt-get download -qq "$p:armel"
done)
for deb in "$fetch"/*.deb; do
    if [ -e "$deb" ]; then mv "$deb" "$debs/"; fi
done
for deb in "$debs"/*.deb; do dpkg -x "$deb" "$root"; done
rm -f "$root"/.complete*
touch "$stamp"
