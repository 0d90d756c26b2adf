#!/bin/sh
# SPDX-License-Identifier: MIT
# The demonstration shows each command as it may be pasted: the line it prints,
# read back by sh, gives the very words it ran. usage: demo_words.sh SOURCE_DIR
set -eu
eval "$(sed -n '/^run() {/,/^}/p' "$1/scripts/demo-inside.sh")"
ran() { for word; do printf '[%s]' "$word"; done; }
tool=ran
fails=0
check() {
    out=$(run isoprofile "$@")
    shown=$(printf '%s\n' "$out" | sed -n 's/^.*\$ \(.*\)\x1b\[0m$/\1/p')
    words=$(printf '%s\n' "$out" | tail -n 1)
    eval "set -- $shown"
    [ "$1" = isoprofile ] || { echo "not the tool: $shown" >&2; fails=1; return; }
    shift
    back=$(ran "$@")
    [ "$back" = "$words" ] || { echo "shown: $shown; ran: $words; read back: $back" >&2; fails=1; }
}
check create "Holiday 2024" --dest "/mnt/HD/HD_a2/ISO images" --size dvd
check add "It's" "a \"quoted\" name" '$HOME `x`' 'back\slash' "" "Café ünïcode"
check show 'tab	in' '*?[a]'
exit $fails
