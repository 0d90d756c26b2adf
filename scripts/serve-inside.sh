#!/bin/sh
# SPDX-License-Identifier: MIT
# Inside the sandbox: two sample volumes, the web server, and a bridge from the
# socket SOCK (in a folder the host sees too) to the server's port.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$1
sock=$2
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
sh "$repo/scripts/web-server.sh" "$build" /tmp/www 8080
rm -f "$sock"
echo "isoprofile: the page is at http://127.0.0.1:${ISOPROFILE_WEB_PORT:-8080}/ (Ctrl-C ends it)"
exec socat "UNIX-LISTEN:$sock,fork" TCP:127.0.0.1:8080
