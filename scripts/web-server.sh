#!/bin/sh
# SPDX-License-Identifier: MIT
# Inside the sandbox: lays out the page and its CGI program as an appliance's web
# server has them (DOCROOT/index.html ..., DOCROOT/cgi-bin/isoprofile.cgi) and
# starts BusyBox httpd on 127.0.0.1:PORT in the background.
#   sh scripts/web-server.sh BUILD_DIR DOCROOT PORT
# ISOPROFILE_CGI_EMULATOR runs a CGI program built for another machine (for
# example "qemu-arm -L out/armel-sysroot" for the armel build).
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$1
docroot=$2
port=$3
rm -rf "$docroot"
mkdir -p "$docroot/cgi-bin"
cp "$repo"/tools/web/www/* "$docroot/"
if [ -n "${ISOPROFILE_CGI_EMULATOR:-}" ]; then
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$ISOPROFILE_CGI_EMULATOR" "$build/isoprofile.cgi" \
        > "$docroot/cgi-bin/isoprofile.cgi"
    chmod 755 "$docroot/cgi-bin/isoprofile.cgi"
else
    ln -s "$build/isoprofile.cgi" "$docroot/cgi-bin/isoprofile.cgi"
fi
busybox httpd -p "127.0.0.1:$port" -h "$docroot" -c "$repo/tools/web/httpd.conf"
# Ready once it answers.
i=0
until busybox wget -q -O /dev/null "http://127.0.0.1:$port/index.html" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -lt 100 ] || { echo "httpd did not start on port $port" >&2; exit 1; }
    sleep 0.05
done
