#!/bin/sh
# Checks the systemd units as the installer writes them for a tree: both pass
# `systemd-analyze verify`, and distnode's exposure stays at 2.0 or below.
#     check-units.sh <unit directory> <distnode program> <updwatch program>
set -eu
units=$1
distnode=$2
updwatch=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-units.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/bin" "$work/units"
cp "$distnode" "$work/tree/bin/distnode"
cp "$updwatch" "$work/tree/bin/updwatch"
for unit in distnode.service updwatch.service; do
    sed "s|/opt/tarn|$work/tree|g" "$units/$unit" >"$work/units/$unit"
done
# verify prints its findings and exits non-zero on any of them.
# The manual pages the units name are checked with the others (docs/man), not installed here.
output=$(systemd-analyze verify --man=no "$work/units/distnode.service" \
    "$work/units/updwatch.service" 2>&1) ||
    {
        printf '%s\n' "$output"
        exit 1
    }
if [ -n "$output" ]; then
    printf '%s\n' "$output"
    exit 1
fi
# The threshold is in tenths of the exposure level.
systemd-analyze security --offline=yes --threshold=20 "$work/units/distnode.service" >/dev/null
