#!/bin/sh
# The demonstration, run inside the sandbox: a volume, a profile configuration
# written, rewritten and read back.
set -eu
out=$1
mkdir -p /mnt/HD/HD_a2
mount -t tmpfs -o size=8m tmpfs /mnt/HD/HD_a2
mkdir -p /mnt/HD/HD_a2/.systemfile/isodata/demo
"$out/config_demo" /mnt/HD/HD_a2/.systemfile/isodata/demo
echo
cat /mnt/HD/HD_a2/.systemfile/isodata/demo/isoimgconf.xml
