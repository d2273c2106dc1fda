#!/bin/bash
# The three programs are one file under three names. Each name runs its own
# program; another name gets the list of names and exit status 2. In the hub
# sandbox, BusyBox's ps and killall see each program by its own name only:
# killall qorutil leaves qor-watchdog running, and the other way round.
# Usage: program_names_test.sh PROGRAM_DIR TOOLS_BIN [EMULATOR...]
set -u
# shellcheck source=checks.sh
source "$(dirname "$(readlink -f "$0")")/checks.sh"

# --- inside the sandbox -------------------------------------------------------
# One read of the state: a zombie reaped between two looks is not alive.
alive() {
    local state
    state=$(grep '^State:' "/proc/$1/status" 2>/dev/null) || return 1
    [[ $state != *[[:space:]][ZX]* ]]
}

# waits up to 5 s for pid $1 to end
ended() {
    local tries=0
    while alive "$1" && [ "$tries" -lt 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    ! alive "$1"
}

inside() {
    local dir=$1 watchdog util name
    "$dir/qor-watchdog" >/dev/null 2>&1 &
    watchdog=$!
    # Never ends by itself: it asks the simulated controller for a reboot every 5 s.
    "$dir/qorutil" --reboot >/dev/null 2>&1 &
    util=$!
    sleep 1
    for name in qor-watchdog:$watchdog qorutil:$util; do
        [ "$(cat "/proc/${name#*:}/comm" 2>/dev/null)" = "${name%%:*}" ] ||
            fail "pid ${name#*:} is called '$(cat "/proc/${name#*:}/comm" 2>/dev/null)', not ${name%%:*}"
        busybox ps | grep -qE "^ *${name#*:} .*${name%%:*}" || fail "busybox ps does not show ${name%%:*}"
    done

    busybox killall qor-startup 2>/dev/null && fail "killall qor-startup found a process"
    busybox killall qorutil || fail "killall qorutil found nothing"
    ended "$util" || fail "killall qorutil left qorutil running"
    alive "$watchdog" || fail "killall qorutil stopped qor-watchdog"
    busybox killall qor-watchdog || fail "killall qor-watchdog found nothing"
    ended "$watchdog" || fail "killall qor-watchdog left it running"
    kill "$util" "$watchdog" 2>/dev/null
    finish "program names: ps and killall tell the programs apart"
}

if [ "${1:-}" = --inside ]; then
    inside "$2"
fi

# --- outside ----------------------------------------------------------------------
program_dir=$(readlink -f "$1")
tools_bin=$2
shift 2
emulator=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

inode=$(stat -c %i "$program_dir/qorutil")
for name in qor-watchdog qor-startup; do
    [ "$(stat -c %i "$program_dir/$name")" = "$inode" ] || fail "$name is not a hard link to qorutil"
done

# Other names: a link of another name, and a path that ends in a folder's name.
ln "$program_dir/qorutil" "$scratch/qor-other" 2>/dev/null || cp "$program_dir/qorutil" "$scratch/qor-other"
mkdir "$scratch/qorutil.d"
ln "$program_dir/qorutil" "$scratch/qorutil.d/qorutil-old" 2>/dev/null ||
    cp "$program_dir/qorutil" "$scratch/qorutil.d/qorutil-old"
for other in qor-other qorutil.d/qorutil-old; do
    "${emulator[@]}" "$scratch/$other" --fwver >"$scratch/out" 2>"$scratch/err"
    status=$?
    [ "$status" -eq 2 ] || fail "$other: exit status $status, not 2"
    [ ! -s "$scratch/out" ] || fail "$other printed on standard output: $(cat "$scratch/out")"
    [ "$(cat "$scratch/err")" = "${other##*/}: this program answers only to the names qorutil, qor-watchdog and qor-startup" ] ||
        fail "$other says: $(cat "$scratch/err")"
done
[ "$failures" -eq 0 ] || finish ""

# The emulator would be the process that ps and killall see: native builds only.
[ "${#emulator[@]}" -eq 0 ] || finish "program names: one file, three names"
"$tools_bin/qor-sandbox" --keep "$program_dir" -- /bin/bash "$(readlink -f "$0")" --inside "$program_dir"
