#!/bin/sh
# Builds the self-extracting installer: the header script with its version and the payload's
# checksum filled in, followed by a gzip-compressed tar of the staged tree.
#     make-installer.sh <output> <header> <version> <staged tree>
set -eu
output=$1
header=$2
version=$3
stage=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-installer.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Stable member order and owners, so that the same files give the same archive.
(cd "$stage" && find . -mindepth 1 | LC_ALL=C sort >"$work/list")
tar -C "$stage" --owner=0 --group=0 --numeric-owner --no-recursion -T "$work/list" -cf - |
    gzip -n -9 >"$work/payload.tar.gz"
sum=$(sha256sum "$work/payload.tar.gz" | cut -d' ' -f1)
sed -e "s|@TARN_VERSION@|$version|g" -e "s|@PAYLOAD_SHA256@|$sum|g" "$header" >"$work/installer"
cat "$work/payload.tar.gz" >>"$work/installer"
chmod 755 "$work/installer"
mv -f "$work/installer" "$output"
