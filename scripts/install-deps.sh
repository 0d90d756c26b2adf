#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages that the named roles need, when missing:
#   sh scripts/install-deps.sh ROLE...
#   build    compiling the library and the tools: debian/control's Build-Depends
#            (the one list of them) and a C++ compiler
#   run      running the tools and the demonstration in the sandbox
#   test     the host suite (build and run included; the web tests need web)
#   serve    the page's back end behind BusyBox httpd
#   web      serve, and the page's tests in Chromium (npm fetches axe-core for them)
#   armel    the cross build and its suite under qemu-arm
#   clang    the sanitizer build and the fuzzers
#   package  building and checking the Debian packages
#   bench    the benchmarks
# As root it installs what is missing; an ordinary user is told what to install.
set -eu
cd "$(dirname "$0")/.."

# Build-Depends of debian/control, without versions, architecture or build
# profile restrictions, and without debhelper-compat (a virtual name).
build_depends() {
    sed -n '/^Build-Depends:/,/^[A-Z][A-Za-z-]*:/p' debian/control | sed '$d' |
        sed 's/^Build-Depends://; s/([^)]*)//g; s/\[[^]]*\]//g; s/<[^>]*>//g' |
        tr ',' '\n' | sed 's/|.*//; s/^[[:space:]]*//; s/[[:space:]]*$//' |
        grep -v '^$' | grep -vx 'debhelper-compat'
}

pkgs=""
for role in "$@"; do
    case "$role" in
    build) pkgs="$pkgs $(build_depends) g++" ;;
    run) pkgs="$pkgs genisoimage par2 iproute2 procps util-linux tar coreutils" ;;
    test)
        pkgs="$pkgs $(build_depends) g++ genisoimage par2 iproute2 procps util-linux tar coreutils
              libgtest-dev busybox clang-tidy clang-format nodejs tmux man-db groff-base python3
              xorriso strace"
        ;;
    serve) pkgs="$pkgs busybox socat python3" ;;
    web)
        pkgs="$pkgs busybox socat python3 chromium chromium-driver python3-selenium fonts-dejavu-core"
        # A Node.js that brings its own npm conflicts with Debian's npm package.
        command -v npm >/dev/null 2>&1 || pkgs="$pkgs npm"
        ;;
    armel) pkgs="$pkgs g++-arm-linux-gnueabi qemu-user binutils" ;;
    clang) pkgs="$pkgs clang libclang-rt-14-dev" ;;
    package) pkgs="$pkgs $(build_depends) debhelper dpkg-dev fakeroot lintian g++ file" ;;
    bench) pkgs="$pkgs time" ;;
    *) echo "install-deps.sh: unknown role $role" >&2; exit 2 ;;
    esac
done

missing=""
for p in $pkgs; do
    case " $missing " in *" $p "*) continue ;; esac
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
