#!/bin/sh
# SPDX-License-Identifier: MIT
# The demonstration, run inside the sandbox: a volume with sample folders, a
# profile built from them with the progress shown, the image's contents and the
# catalogue.
set -eu
out=$1
tool="$out/isoprofile"
say() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

mkdir -p /mnt/HD/HD_a2
mount -t tmpfs -o size=6g tmpfs /mnt/HD/HD_a2
vol=/mnt/HD/HD_a2
mkdir -p "$vol/Photos/2024 Summer" "$vol/Documents/Café notes" "$vol/ISO images"
printf 'beach\n' > "$vol/Photos/2024 Summer/beach day.jpg"
printf 'hike\n' > "$vol/Photos/2024 Summer/Wanderung über den Grat.jpg"
printf 'notes\n' > "$vol/Documents/Café notes/recette crème brûlée.txt"
head -c 400000000 /dev/zero > "$vol/Documents/big archive.bin"

say isoprofile create "Holiday 2024" --dest "$vol/ISO images" --size dvd
"$tool" create "Holiday 2024" --dest "$vol/ISO images" --size dvd
say isoprofile add "Holiday 2024" "$vol/Photos" "$vol/Documents"
"$tool" add "Holiday 2024" "$vol/Photos" "$vol/Documents"
say isoprofile save "Holiday 2024"
"$tool" save "Holiday 2024"
say isoprofile check "Holiday 2024"
"$tool" check "Holiday 2024"
say isoprofile estimate "Holiday 2024"
"$tool" estimate "Holiday 2024"
say isoprofile build "Holiday 2024" --wait
"$tool" build "Holiday 2024" --wait
say isoinfo -R -f -i "$vol/ISO images/Holiday 2024.iso"
isoinfo -R -f -i "$vol/ISO images/Holiday 2024.iso"
say isoprofile verify "Holiday 2024"
"$tool" verify "Holiday 2024"
say isoprofile list
"$tool" list
