#!/bin/sh
# SPDX-License-Identifier: MIT
# Inside the sandbox: two sample volumes and the page laid out for the web
# server (/tmp/www); READY is made once they are there, then the sandbox waits
# for the connections serve.sh hands to it.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$1
ready=$2
for v in HD_a2 HD_b2; do
    mkdir -p "/mnt/HD/$v"
    mount -t tmpfs -o size=8g "sample-$v" "/mnt/HD/$v"
done
a=/mnt/HD/HD_a2
mkdir -p "$a/Photos/2024 Summer" "$a/Documents/Café notes" "$a/ISO images" \
    "$a/Photos/<img src=x onerror=alert(1)>" "/mnt/HD/HD_b2/Backups"
printf 'beach\n' > "$a/Photos/2024 Summer/beach day.jpg"
printf 'notes\n' > "$a/Documents/Café notes/recette crème brûlée.txt"
printf 'x\n' > "$a/Photos/<img src=x onerror=alert(1)>/\"quoted\" name.txt"
head -c 50000000 /dev/zero > "$a/Documents/big archive.bin"
sh "$repo/scripts/web-server.sh" "$build" /tmp/www -
touch "$ready"
exec sleep infinity
