#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the library and runs the demonstration inside the sandbox.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh build run
cmake --preset release >/dev/null
cmake --build --preset release
exec sh tests/support/sandbox.sh sh scripts/demo-inside.sh "$PWD/out/release"
