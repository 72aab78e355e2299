#!/usr/bin/env bash
# completion-test.sh COMPLETION DISTCTL: the completion offers what distctl's help shows, and the
# CIDs, sizes and GCIDs of `distctl list` of the server named on the line. The list comes from a
# stand-in for distctl that answers `list` with two files and passes anything else on.
set -u
completion=$1
real=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/distctl" <<STUB
#!/bin/sh
case " \$* " in *" --help "*) exec "$real" "\$@" ;; esac
for a in "\$@"; do
    if [ "\$a" = list ]; then
        echo "\$*" >"$dir/list-args"
        echo "CID                                       GCID                                            SIZE  STATUS     UPLOADED  ADDRESS"
        echo "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567  7C2D000000000000000000000000000000000041  734003200  seed  1.2 GiB  http://h/a.rmvb"
        echo "0A9900000000000000000000000000000000BEEF  -                                             2048  candidate  0 B  http://h/b.rmvb"
        echo "2 files: 1 seed, 1 candidate"
        exit 0
    fi
done
exec "$real" "\$@"
STUB
chmod +x "$dir/distctl"
# shellcheck source=/dev/null
source "$completion"

failures=0
# complete WORD... : the line typed so far, the last word being completed.
complete_line() {
    COMP_WORDS=("$dir/distctl" "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _distctl
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {
    local want=$1
    shift
    local got
    got=$(complete_line "$@")
    if [ "$got" != "$want" ]; then
        echo "FAIL: distctl $*: expected '$want', got '$got'"
        failures=$((failures + 1))
    fi
}
expect_has() {
    local want=$1
    shift
    local got
    got=" $(complete_line "$@") "
    if [[ $got != *" $want "* ]]; then
        echo "FAIL: distctl $*: '$want' not offered in '$got'"
        failures=$((failures + 1))
    fi
}

expect "scan scan-rate status" s
expect "delete" de
for c in help list query status publish delete unpublish scan scan-rate; do
    expect_has "$c" ""
done
expect_has "--json" --j
expect_has "--host" --
expect "--candidates" list --c
expect_has "--max-wait" scan --
expect "--min-speed" status X 1 --mi
expect "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567 0A9900000000000000000000000000000000BEEF" query 0A
expect "734003200" --host h1 delete 0A1B2C3D4E5F60718293A4B5C6D7E8F901234567 ""
if ! grep -q -- "--host h1" "$dir/list-args"; then
    echo "FAIL: the list was not asked of the server on the line: $(cat "$dir/list-args")"
    failures=$((failures + 1))
fi
expect "7C2D000000000000000000000000000000000041" unpublish 0A1B2C3D4E5F60718293A4B5C6D7E8F901234567 1 --gcid ""
expect "scan-rate" help scan-
exit $((failures > 0))
