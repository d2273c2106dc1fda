#!/bin/sh
# A service stick's script that changes the client's settings so that a power
# cut leaves the old settings or the new ones, never a torn or missing file:
# the new file is written beside the one in use, flushed, and renamed over it.
set -e
settings=/mnt/app/client/config.properties
folder=$(dirname "$settings")
echo "authorizer: authorizing this hub"
# sync writes what the page cache holds; on ext2 the file system's sync
# (sync -f) and the file's or folder's fsync make the disk flush its cache.
flush() {
    sync && sync -f /mnt/app && sync "$1"
}
grep -v '^authorized-by=' "$settings" >"$settings.next" || true
echo "authorized-by=service-stick" >>"$settings.next"
flush "$settings.next"
# The file in use gets a second name, so the rename frees nothing: where the
# file system has no journal, a cut that leaves the rename written in part
# leaves one name or the other (which fsck mends), never none.
ln -f "$settings" "$settings.prev"
flush "$folder"
mv "$settings.next" "$settings"
flush "$folder"
rm -f "$settings.prev"
echo "authorizer: done"
