#!/bin/sh
# SPDX-License-Identifier: MIT
# Serves one file of the page with the headers that keep it from being framed
# by another site (a <meta> policy cannot say frame-ancestors) and from telling
# other sites where the user came from. BusyBox httpd runs it as the interpreter
# of the page's files (httpd.conf's "*.js:..." lines), and as cgi-bin/index.cgi
# for "/", which serves page.html.
set -eu
file=${SCRIPT_FILENAME:-}
case "$file" in
*/cgi-bin/index.cgi) file=${file%/cgi-bin/index.cgi}/page.html ;;
esac
case "$file" in
*.html) type="text/html; charset=utf-8" ;;
*.js) type="text/javascript; charset=utf-8" ;;
*.css) type="text/css; charset=utf-8" ;;
*.svg) type="image/svg+xml" ;;
*) type="application/octet-stream" ;;
esac
if [ ! -f "$file" ]; then
    printf 'Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnot found\n'
    exit 0
fi
printf 'Content-Type: %s\r\n' "$type"
printf 'Content-Length: %s\r\n' "$(wc -c < "$file" | tr -d ' ')"
printf 'Cache-Control: no-cache\r\n'
printf 'X-Content-Type-Options: nosniff\r\n'
printf "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
printf 'X-Frame-Options: DENY\r\n'
printf 'Referrer-Policy: no-referrer\r\n\r\n'
[ "${REQUEST_METHOD:-GET}" = HEAD ] || cat "$file"
