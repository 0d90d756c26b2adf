# SPDX-License-Identifier: MIT
# Sourced by web-server.sh and serve.sh: who the page is served to.

# An IPv6 address in brackets, as a URL and BusyBox httpd's -p take it.
bracketed() {
    case "$1" in *:*) echo "[$1]" ;; *) echo "$1" ;; esac
}

is_loopback() {
    case "$1" in 127.* | ::1 | localhost) return 0 ;; *) return 1 ;; esac
}

password_file() {
    echo "${ISOPROFILE_WEB_PASSWD:-/etc/isoprofile-web/passwd}"
}

# Refuses to serve beyond loopback while the page has no password.
check_listen() {
    for address in $1; do
        is_loopback "$address" && continue
        if [ ! -s "$(password_file)" ]; then
            echo "isoprofile: not serving on $address: the page is served beyond this machine only" \
                "with a password. Set one with \"isoprofile-web passwd\" (as root; it keeps its hash" \
                "in $(password_file)), then start again." >&2
            exit 1
        fi
    done
}

# BusyBox httpd's access lines: loopback, and beyond it the networks named in
# ISOPROFILE_WEB_ALLOW or, without them, every client (no "D:*"; the back end
# asks them to sign in).
access_lines() {
    echo "# Who reaches the page; written by scripts/web-server.sh (ISOPROFILE_WEB_LISTEN, ISOPROFILE_WEB_ALLOW)."
    echo "A:127.0.0.1"
    beyond=false
    for address in $1; do is_loopback "$address" || beyond=true; done
    $beyond && [ -z "${ISOPROFILE_WEB_ALLOW:-}" ] && return 0
    if $beyond; then
        for net in $ISOPROFILE_WEB_ALLOW; do echo "A:$net"; done
    fi
    echo "D:*"
}

# The names the back end answers under: those given, and each address served on.
served_hosts() {
    hosts=${ISOPROFILE_WEB_HOSTS:-}
    for address in $1; do
        is_loopback "$address" || hosts="$hosts $(bracketed "$address"):$2 $(bracketed "$address")"
    done
    echo "$hosts"
}
