#!/bin/bash
# The hub's platform floor, checked on this build's programs: ARMv5TE code with
# the soft-float EABI and no floating-point unit, an ELF note of Linux 3.2, for
# a dynamic build no C library symbol newer than 2.34 and for a static one no
# dynamic section at all; the build's emulator runs them on qemu's ARM926EJ-S
# model, and the ARMv4T model ti925t refuses them with an illegal instruction.
# The README and the package description state the same floor.
# Usage: floor_test.sh PROGRAMS_DIR dynamic|static EMULATOR...
set -u
programs_dir=$1
linkage=$2
shift 2
emulator=("$@")
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
ulimit -c 0  # qemu dumps the refused programs' cores otherwise
err=$(mktemp)
trap 'rm -f "$err"' EXIT

# A later version string is greater: sort -V puts it last.
newer_than() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -1)" = "$1" ]; }

case " ${emulator[*]} " in
    *" -cpu arm926 "* | *" QEMU_CPU=arm926 "*) ;;
    *) fail "the emulator '${emulator[*]}' does not select the arm926 core model" ;;
esac

for program in qorutil qor-watchdog qor-startup; do
    elf=$programs_dir/$program
    [ -f "$elf" ] || { fail "$program is missing in $programs_dir"; continue; }
    attributes=$(readelf -A "$elf")
    grep -qx '  Tag_CPU_arch: v5TE' <<<"$attributes" || fail "$program: $(grep Tag_CPU_arch: <<<"$attributes")"
    grep -qE 'Tag_(FP_arch|ABI_VFP_args|Advanced_SIMD_arch)' <<<"$attributes" &&
        fail "$program uses a floating-point unit: $(grep -E 'FP|SIMD' <<<"$attributes")"
    readelf -h "$elf" | grep -q 'Flags:.*Version5 EABI, soft-float ABI' ||
        fail "$program: $(readelf -h "$elf" | grep Flags:)"
    note=$(readelf -n "$elf" | grep -o 'OS: Linux, ABI: [0-9.]*')
    [ "$note" = "OS: Linux, ABI: 3.2.0" ] || fail "$program's ELF note: '$note', not Linux 3.2.0"

    if [ "$linkage" = static ]; then
        readelf -d "$elf" | grep -q 'There is no dynamic section' || fail "$program is not linked statically"
        readelf -l "$elf" | grep -q INTERP && fail "$program names a program interpreter"
    else
        newest=$(readelf -V "$elf" | grep -o 'Name: GLIBC_[0-9.]*' | sed 's/.*GLIBC_//' | sort -uV | tail -1)
        [ -n "$newest" ] || fail "$program needs no versioned C library symbols"
        newer_than "$newest" 2.34 && fail "$program needs the C library $newest, above the stated 2.34"
    fi

    # Wrong usage prints the usage text and touches nothing.
    [ "$program" = qorutil ] || continue
    "${emulator[@]}" "$elf" --no-such-option >/dev/null 2>"$err"
    status=$?
    [ "$status" = 2 ] || fail "$program under '${emulator[*]}': exit $status, not 2 ($(head -3 "$err"))"
    status=$(exec 2>/dev/null; qemu-arm -cpu ti925t "$elf" --no-such-option >/dev/null; echo $?)
    [ "$status" = 132 ] || fail "$program on the ARMv4T core ti925t: exit $status, not 132 (illegal instruction)"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "floor ($linkage): ARMv5TE soft-float, Linux 3.2, runs on arm926, refused by ti925t"
