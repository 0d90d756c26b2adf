#!/bin/sh
# SPDX-License-Identifier: MIT
# The demonstration, run inside the sandbox: a volume with sample folders, a
# profile built from them with the progress shown, the image's contents and the
# catalogue.
set -eu
out=$1
tool="$out/isoprofile"
# Shows the command as it may be pasted into a shell (each word that needs it in
# single quotes), then runs it; "isoprofile" is the tool of this build.
run() {
    line=""
    for word; do
        case $word in
        "" | *[!A-Za-z0-9_./:=+@%,-]*) word="'$(printf '%s' "$word" | sed "s/'/'\\\\''/g")'" ;;
        esac
        line="$line${line:+ }$word"
    done
    printf '\n\033[1m$ %s\033[0m\n' "$line"
    if [ "$1" = isoprofile ]; then
        shift
        "$tool" "$@"
    else
        "$@"
    fi
}

mkdir -p /mnt/HD/HD_a2
mount -t tmpfs -o size=6g tmpfs /mnt/HD/HD_a2
vol=/mnt/HD/HD_a2
mkdir -p "$vol/Photos/2024 Summer" "$vol/Documents/Café notes" "$vol/ISO images"
printf 'beach\n' > "$vol/Photos/2024 Summer/beach day.jpg"
printf 'hike\n' > "$vol/Photos/2024 Summer/Wanderung über den Grat.jpg"
printf 'notes\n' > "$vol/Documents/Café notes/recette crème brûlée.txt"
head -c 400000000 /dev/zero > "$vol/Documents/big archive.bin"

run isoprofile create "Holiday 2024" --dest "$vol/ISO images" --size dvd
run isoprofile add "Holiday 2024" "$vol/Photos" "$vol/Documents"
run isoprofile save "Holiday 2024"
run isoprofile check "Holiday 2024"
run isoprofile estimate "Holiday 2024"
run isoprofile build "Holiday 2024" --wait
run isoinfo -R -f -i "$vol/ISO images/Holiday 2024.iso"
run isoprofile verify "Holiday 2024"
run isoprofile list
