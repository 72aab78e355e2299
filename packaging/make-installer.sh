#!/bin/sh
# Builds the self-extracting installer: the header script with its version and the payload's
# checksum filled in, followed by a gzip-compressed tar of the staged tree.
#     make-installer.sh [--sign <private key>] <output> <header> <version> <staged tree>
#
# With a private Ed25519 key in PEM (--sign, or $TARN_INSTALLER_SIGNING_KEY), the installer
# carries the public half as bin/update-signing-key.pem, which updwatch checks the next updates
# against, and its detached signature is written to <output>.sig: 64 raw bytes over the whole
# file, to be served beside it under the installer's URL with ".sig" appended. Make a key with
#     openssl genpkey -algorithm ed25519 -out update-signing.key
set -eu
key=${TARN_INSTALLER_SIGNING_KEY:-}
if [ "${1:-}" = --sign ]; then
    [ $# -ge 2 ] || {
        echo "--sign needs the private key file" >&2
        exit 2
    }
    key=$2
    shift 2
fi
[ $# -eq 4 ] || {
    echo "usage: $0 [--sign <private key>] <output> <header> <version> <staged tree>" >&2
    exit 2
}
output=$1
header=$2
version=$3
stage=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-installer.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -n "$key" ]; then
    case $(openssl pkey -in "$key" -noout -text 2>/dev/null | head -n 1) in
    "ED25519 Private-Key:"*) ;;
    *)
        echo "$key is not a private Ed25519 key in PEM" >&2
        exit 1
        ;;
    esac
    # The staged tree stays as it was given; the copy gets the public key.
    cp -a "$stage" "$work/stage"
    stage=$work/stage
    openssl pkey -in "$key" -pubout -out "$stage/bin/update-signing-key.pem"
    chmod 644 "$stage/bin/update-signing-key.pem"
fi
# Stable member order and owners, so that the same files give the same archive.
(cd "$stage" && find . -mindepth 1 | LC_ALL=C sort >"$work/list")
tar -C "$stage" --owner=0 --group=0 --numeric-owner --no-recursion -T "$work/list" -cf - |
    gzip -n -9 >"$work/payload.tar.gz"
sum=$(sha256sum "$work/payload.tar.gz" | cut -d' ' -f1)
sed -e "s|@TARN_VERSION@|$version|g" -e "s|@PAYLOAD_SHA256@|$sum|g" "$header" >"$work/installer"
cat "$work/payload.tar.gz" >>"$work/installer"
chmod 755 "$work/installer"
if [ -n "$key" ]; then
    openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/installer" -out "$work/installer.sig"
    mv -f "$work/installer.sig" "$output.sig"
else
    # A signature left from an earlier signed build would not match this installer.
    rm -f "$output.sig"
fi
mv -f "$work/installer" "$output"
