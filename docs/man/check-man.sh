#!/bin/sh
# check-man.sh MANDIR DISTCTL: every page in MANDIR renders without a warning of man, and every
# sub-command and option that DISTCTL's --help (and each sub-command's --help) shows appears in
# distctl(1).
set -eu
mandir=$1
distctl=$2
export LC_ALL=C.UTF-8 MANWIDTH=80
failed=0
for page in "$mandir"/*.[1-8]; do
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "$page: $warnings"
        failed=1
    fi
done

# Wide enough that no line breaks inside an option name.
text=$(MANWIDTH=1000 man -l "$mandir/distctl.1" 2>/dev/null | col -b)
options() {
    grep -oE -- '(^|[ ,])--?[a-zA-Z][-a-zA-Z0-9]*' | tr -d ' ,' | sort -u
}
commands=$("$distctl" --help | awk '/^[A-Za-z]+:$/ { s = toupper($0) == "SUBCOMMANDS:"; next }
                                   !NF { s = 0 }
                                   s { print $1 }')
[ -n "$commands" ] || { echo "no sub-commands found in distctl --help"; exit 1; }
shown=$( { "$distctl" --help; for c in $commands; do "$distctl" "$c" --help; done; } | options)
for word in $commands $shown; do
    if ! printf '%s\n' "$text" | grep -qE -- "(^|[^-a-zA-Z])$word([^-a-zA-Z]|\$)"; then
        echo "distctl(1) does not mention $word"
        failed=1
    fi
done
exit $failed
