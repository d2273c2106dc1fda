#!/bin/sh
# An update package's installer. The hub unpacks the package into
# /mnt/app/tmp and runs this from there; exit status 0 means installed.
set -e
here=$(dirname "$0")
echo "installer: client application $(cat "$here/client/VERSION")"
mkdir -p /mnt/app/client
cp "$here/client/"* /mnt/app/client/
echo "installer: done"
