#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build, the tests and the demo need, when missing.
set -eu
pkgs="cmake ninja-build g++ pkg-config libxml2-dev libgtest-dev genisoimage iproute2 procps
      util-linux tar coreutils busybox libcli11-dev nlohmann-json3-dev
      g++-arm-linux-gnueabi qemu-user binutils clang clang-tidy libclang-rt-14-dev
      tmux man-db groff-base libisofs-dev socat chromium chromium-driver python3-selenium fonts-dejavu-core"
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing (run as root or install them)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
