#!/bin/bash
# The manual page of qor-hub renders without a warning, every subcommand has
# its --help, and every option that a --help lists is in the manual page.
# Usage: manpage_help_test.sh MANPAGE TOOLS_BIN
set -u
page=$1 tools=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

warnings=$(LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l -Tutf8 "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns: $warnings"
# Plain text: no escape sequences, no overstriking.
text=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -P -cbou "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -q "^$section" <<<"$text" || fail "no section $section"
done

"$tools/qor-hub" --help >/dev/null || fail "qor-hub --help"
for command in check boot shell sign; do
    help=$("$tools/qor-hub" "$command" --help) || fail "qor-hub $command --help: exit $?"
    grep -q "^Usage: qor-hub $command" <<<"$help" || fail "qor-hub $command --help has no usage line"
    for option in $(grep -oE '(^| )--[a-z-]+' <<<"$help" | sort -u); do
        grep -qe "$option" <<<"$text" || fail "$command's option $option is not in the manual page"
    done
    grep -qE "^ +qor-hub $command|qor-hub $command " <<<"$text" || fail "the manual page has no qor-hub $command"
done
[ "$failures" = 0 ] && echo "qor-hub: manual page and --help agree"
[ "$failures" = 0 ]
