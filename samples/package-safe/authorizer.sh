#!/bin/sh
# An update package's installer that a power cut cannot leave half done.
# The hub unpacks the package into /mnt/app/tmp and runs this from there;
# exit status 0 means installed.
#
# /mnt/app/client is a link to the folder of the version in use. The new
# version is put together in a folder of its own and written out (flush, below); one
# rename then swaps the link, so the hub finds the old version or the new one
# and never a mix. A folder left by an interrupted run is built again; the
# previous version stays, linked as client.prev.
set -e
here=$(dirname "$0")
app=/mnt/app
version=$(cat "$here/client/VERSION")
echo "installer: client application $version"
if [ ! -L "$app/client" ]; then
    echo "installer: $app/client is not a link to a version's folder" >&2
    exit 1
fi
# sync writes what the page cache holds to the disk, which may keep it in its
# own cache for a while and in any order. On ext2 sync alone does not make the
# disk flush that cache: the file system's sync (sync -f) and then the folder's
# fsync (sync DIR) do.
flush() {
    sync && sync -f "$app" && sync "$app"
}
current=$(readlink "$app/client")
if [ "$current" = "client-$version" ]; then
    echo "installer: already installed"
    exit 0
fi
rm -rf "$app/client-$version.partial" "$app/client.next"
mkdir "$app/client-$version.partial"
# Settings and the hub event journal come along from the version in use.
cp -a "$app/client/." "$app/client-$version.partial/"
cp "$here/client/"* "$app/client-$version.partial/"
flush
rm -rf "$app/client-$version" "$app/client.prev"
mv "$app/client-$version.partial" "$app/client-$version"
ln -s "client-$version" "$app/client.next"
# The link in use gets a second name, so the switch frees nothing: where the
# file system has no journal, a cut that leaves the switch written in part
# leaves one of the two links (which fsck mends), never none.
ln "$app/client" "$app/client.prev"
flush
mv -T "$app/client.next" "$app/client"
flush
echo "installer: done"
