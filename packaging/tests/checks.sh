# What the packaging tests share: counting failures, the closing verdict, and
# the unpacked qorutil answering in the hub sandbox. Sourced.
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# finish MESSAGE: exit 1 after any failure, else print MESSAGE and exit 0.
finish() {
    if [ "$failures" -gt 0 ]; then
        echo "$failures failed" >&2
        exit 1
    fi
    echo "$1"
    exit 0
}

# check_unpacked_fwver TOOLS_BIN ROOT SCRATCH [EMULATOR...]: ROOT/usr/sbin/qorutil
# --fwver prints 7 from the simulated controller. Exits 77 where no sandbox can
# be made and nothing failed before.
check_unpacked_fwver() {
    local tools_bin=$1 root=$2 scratch=$3 status
    shift 3
    "$tools_bin/qor-sandbox" -- "$@" "$root/usr/sbin/qorutil" --fwver >"$scratch/fwver.out" 2>"$scratch/fwver.err"
    status=$?
    if [ "$status" -eq 77 ] && [ "$failures" -eq 0 ]; then
        cat "$scratch/fwver.err" >&2
        exit 77
    fi
    [ "$status" -eq 0 ] || fail "unpacked qorutil --fwver: exit $status ($(cat "$scratch/fwver.err"))"
    [ "$(cat "$scratch/fwver.out")" = 7 ] || fail "unpacked qorutil --fwver printed '$(cat "$scratch/fwver.out")', not 7"
}
