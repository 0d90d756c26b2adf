#!/bin/sh
# SPDX-License-Identifier: MIT
# Inside the sandbox: lays out the page and its CGI program as an appliance's web
# server has them (DOCROOT/page.html ..., DOCROOT/cgi-bin/isoprofile.cgi) and
# starts BusyBox httpd on 127.0.0.1:PORT in the background. Every file of the
# page goes out through page-file.sh, which adds the headers that keep other
# sites from framing it; "/" is cgi-bin/index.cgi (BusyBox httpd runs it for a
# folder without index.html).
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
mv "$docroot/index.html" "$docroot/page.html"
cp "$repo/tools/web/page-file.sh" "$docroot/cgi-bin/index.cgi"
chmod 755 "$docroot/cgi-bin/index.cgi"
conf="$docroot.httpd.conf"
cp "$repo/tools/web/httpd.conf" "$conf"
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
busybox httpd -p "127.0.0.1:$port" -h "$docroot" -c "$conf"
# Ready once it answers.
i=0
until busybox wget -q -O /dev/null "http://127.0.0.1:$port/" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -lt 100 ] || { echo "httpd did not start on port $port" >&2; exit 1; }
    sleep 0.05
done
