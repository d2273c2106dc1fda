#!/bin/bash
# Packs a static build's hub files (packaging/hub-tarball) and checks the
# archive: exactly the files that belong on the hub, with their modes and owned
# by root, the three programs one file under three names; stripped, statically
# linked ARM programs; init scripts that pass sh -n; and the unpacked qorutil
# answering --fwver with 7 from the simulated controller in the hub sandbox,
# under the build's emulator.
# Usage: tarball_test.sh BUILD_DIR TOOLS_BIN EMULATOR...
set -u
build_dir=$(readlink -f "$1")
tools_bin=$2
shift 2
emulator=("$@")
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=checks.sh
source "$here/checks.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
archive=$scratch/hub.tar.gz
if ! "$here/../hub-tarball" "$build_dir" "$archive" 2>"$scratch/pack.err"; then
    fail "hub-tarball failed: $(cat "$scratch/pack.err")"
    finish ""
fi
echo "archive: $(stat -c %s "$archive") bytes"

expected=$(LC_ALL=C sort <<<"-rwxr-xr-x 0/0 etc/init.d/qor-startup
-rwxr-xr-x 0/0 etc/init.d/qor-watchdog
-rwxr-xr-x 0/0 usr/sbin/qor-startup
hrwxr-xr-x 0/0 usr/sbin/qor-watchdog
hrwxr-xr-x 0/0 usr/sbin/qorutil
-rw-r--r-- 0/0 usr/share/doc/qor-maintenance/changelog.gz
-rw-r--r-- 0/0 usr/share/doc/qor-maintenance/copyright
-rw-r--r-- 0/0 usr/share/man/man8/qor-startup.8.gz
-rw-r--r-- 0/0 usr/share/man/man8/qor-watchdog.8.gz
-rw-r--r-- 0/0 usr/share/man/man8/qorutil.8.gz")
listing=$(tar --numeric-owner -tvzf "$archive")
files=$(awk '$1 !~ /^d/ { print $1, $2, $6 }' <<<"$listing" | LC_ALL=C sort)
# One program under three names: qor-watchdog and qorutil are hard links to it.
[ "$(grep -c ' link to usr/sbin/qor-startup$' <<<"$listing")" -eq 2 ] ||
    fail "the programs are not one file under three names"
[ "$files" = "$expected" ] || fail "archive contents differ:
$(diff <(echo "$expected") <(echo "$files"))"
grep -qE '^drwxr-xr-x 0/0 .* etc/qor-startup/keys/$' <<<"$listing" ||
    fail "no empty key folder etc/qor-startup/keys"
bad_dirs=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "0/0") { print }' <<<"$listing")
[ -z "$bad_dirs" ] || fail "folders with other modes or owners: $bad_dirs"

root=$scratch/root
mkdir "$root"
tar -xzf "$archive" -C "$root"
for program in qorutil qor-watchdog qor-startup; do
    elf=$root/usr/sbin/$program
    [ -f "$elf" ] || continue
    readelf -h "$elf" | grep -q 'Machine: *ARM$' || fail "$program is not built for ARM"
    readelf -S "$elf" | grep -qE '\.symtab|\.debug_' && fail "$program is not stripped"
    readelf -d "$elf" | grep -q 'There is no dynamic section' || fail "$program is not linked statically"
done
for script in qor-startup qor-watchdog; do
    sh -n "$root/etc/init.d/$script" || fail "$script does not pass sh -n"
done

check_unpacked_fwver "$tools_bin" "$root" "$scratch" "${emulator[@]}"

finish "static tarball: all checks passed"
