#!/bin/sh
# SPDX-License-Identifier: MIT
# Unpacks Debian's armel libxml2 (and what it links) into a sysroot for the cross
# build: usage armel-sysroot.sh DIR. Installing them beside the host's packages
# fails when the two architectures' versions differ; unpacking does not.
set -eu
root=$1
[ -f "$root/.complete" ] && exit 0
if ! dpkg --print-foreign-architectures | grep -qx armel; then
    dpkg --add-architecture armel
    apt-get update -qq
fi
pkgs="libxml2 libxml2-dev libicu72 libicu-dev liblzma5 liblzma-dev zlib1g zlib1g-dev"
debs="$root/debs"
mkdir -p "$debs"
(cd "$debs" && for p in $pkgs; do
    ls "${p}"_*_armel.deb >/dev/null 2>&1 || apt-get download -qq "$p:armel"
done)
for deb in "$debs"/*.deb; do dpkg -x "$deb" "$root"; done
touch "$root/.complete"
