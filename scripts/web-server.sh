#!/bin/sh
# SPDX-License-Identifier: MIT
# Inside the sandbox: lays out the page and its CGI program as an appliance's web
# server has them (DOCROOT/page.html ..., DOCROOT/cgi-bin/isoprofile.cgi) and
# starts BusyBox httpd on PORT of each address to serve on, in the background.
# Every file of the page goes out through page-file.sh, which adds the headers
# that keep other sites from framing it; "/" is cgi-bin/index.cgi (BusyBox httpd
# runs it for a folder without index.html).
#   sh scripts/web-server.sh BUILD_DIR DOCROOT PORT
# ISOPROFILE_WEB_LISTEN names the addresses (space-separated; 127.0.0.1 unless
# set). An address beyond loopback is served only once the page has a password
# (isoprofile-web passwd; ISOPROFILE_WEB_PASSWD names its file): the back end
# then asks its clients to sign in. ISOPROFILE_WEB_ALLOW may name the networks
# let in (BusyBox httpd's "A:" lines, for example "192.168.1.0/24"); the
# addresses served on are added to ISOPROFILE_WEB_HOSTS.
# With PORT "-", only the layout is made (DOCROOT and DOCROOT.httpd.conf), for
# a server started per connection (busybox httpd -i) by one that checked the
# addresses.
# ISOPROFILE_CGI_EMULATOR runs a CGI program built for another machine (for
# example "qemu-arm -L out/armel-sysroot" for the armel build).
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$1
docroot=$2
port=$3
listen=${ISOPROFILE_WEB_LISTEN:-127.0.0.1}
. "$repo/scripts/web-access.sh"
[ "$port" = - ] || check_listen "$listen"
rm -rf "$docroot"
mkdir -p "$docroot/cgi-bin"
cp "$repo"/tools/web/www/* "$docroot/"
mv "$docroot/index.html" "$docroot/page.html"
cp "$repo/tools/web/page-file.sh" "$docroot/cgi-bin/index.cgi"
chmod 755 "$docroot/cgi-bin/index.cgi"
conf="$docroot.httpd.conf"
access_lines "$listen" > "$conf"
for ext in html js css svg; do
    printf '*.%s:%s\n' "$ext" "$docroot/cgi-bin/index.cgi" >> "$conf"
done
if [ -n "${ISOPROFILE_CGI_EMULATOR:-}" ]; then
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$ISOPROFILE_CGI_EMULATOR" "$build/isoprofile.cgi" \
        > "$docroot/cgi-bin/isoprofile.cgi"
    chmod 755 "$docroot/cgi-bin/isoprofile.cgi"
else
    ln -s "$build/isoprofile.cgi" "$docroot/cgi-bin/isoprofile.cgi"
fi
[ "$port" != - ] || exit 0
ISOPROFILE_WEB_HOSTS=$(served_hosts "$listen" "$port")
export ISOPROFILE_WEB_HOSTS
# The CGI program checks that a request names the port its clients use: PORT, or
# ISOPROFILE_WEB_PORT when one is forwarded to it.
ISOPROFILE_WEB_PORT=${ISOPROFILE_WEB_PORT:-$port}
export ISOPROFILE_WEB_PORT
for address in $listen; do
    busybox httpd -p "$(bracketed "$address"):$port" -h "$docroot" -c "$conf"
done
# Ready once it answers.
for address in $listen; do
    i=0
    until busybox wget -q -O /dev/null "http://$(bracketed "$address"):$port/" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -lt 100 ] || { echo "httpd did not start on $address port $port" >&2; exit 1; }
        sleep 0.05
    done
done
