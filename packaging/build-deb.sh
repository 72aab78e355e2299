#!/bin/sh
# Builds tarn_<version>_amd64.deb from a CMake build tree whose programs are built:
#
#     packaging/build-deb.sh BUILD_DIR OUT_DIR
#
# (`cmake --build BUILD_DIR --target deb` builds what the package holds and runs this.) The
# version is the project's, from the build tree, unless TARN_DEB_VERSION gives another (a
# rebuilt package for an upgrade); TARN_DEB_MAINTAINER names the maintainer in the package.
#
# The build tree is installed as `cmake --install` lays it out (the tree of the installer:
# bin/ conf/ systemd/, and share/ for manual pages and completion), then moved into the places
# Debian expects: the tree's programs to /usr/lib/tarn/bin, the operator tools to /usr/bin,
# conf/ to /etc/tarn (conffiles), share/ to /usr/share, and the units to /lib/systemd/system
# with their paths rewritten. debian/ (beside this script) links the rest of the tree
# (/usr/lib/tarn/conf, dat, ..., log) to /etc/tarn, /var/lib/tarn and /var/log/tarn, so the
# programs find everything relative to their own directory as they do in /opt/tarn.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR OUT_DIR" >&2
    exit 2
fi
command -v dh >/dev/null || {
    echo "building the package needs debhelper (apt-get install debhelper)" >&2
    exit 1
}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

version=${TARN_DEB_VERSION:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")}
[ -n "$version" ] || {
    echo "$build is no configured build tree (no CMAKE_PROJECT_VERSION in CMakeCache.txt)" >&2
    exit 1
}
maintainer=${TARN_DEB_MAINTAINER:-Tarn developers <tarn-dev@tarn.invalid>}

# What the installer installs into bin/ runs from the tree; any other program is a tool.
tree_programs='distnode updwatch libfetchlib.so libsetupkit.so setupcall'

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
src=$work/tarn-$version
stage=$src/stage

cmake --install "$build" --prefix "$tree" >"$work/install.log" || {
    cat "$work/install.log" >&2
    echo "cmake --install failed: build the programs first (cmake --build $build --target deb)" >&2
    exit 1
}

mkdir -p "$src"
cp -R "$here/debian" "$src/"
sed -i "s|@MAINTAINER@|$maintainer|" "$src/debian/control"
cat >"$src/debian/changelog" <<EOF
tarn ($version) unstable; urgency=medium

  * Built from the project's build tree; the project's history is its git log.

 -- $maintainer  $(date -R)
EOF

mkdir -p "$stage/usr/lib/tarn/bin" "$stage/usr/bin" "$stage/etc/tarn"
for file in "$tree"/bin/*; do
    name=${file##*/}
    case " $tree_programs " in
    *" $name "*) cp -p "$file" "$stage/usr/lib/tarn/bin/" ;;
    *) cp -p "$file" "$stage/usr/bin/" ;;
    esac
done
for name in $tree_programs; do
    [ -f "$stage/usr/lib/tarn/bin/$name" ] || {
        echo "the build tree installs no bin/$name" >&2
        exit 1
    }
done
cp -p "$tree"/conf/* "$stage/etc/tarn/"
chmod 0644 "$stage"/etc/tarn/*
rmdir "$stage/usr/bin" 2>/dev/null || true
if [ -d "$tree/share" ]; then
    cp -R "$tree/share" "$stage/usr/"
fi

# The units name the installer's tree; the package's tree is spread over the FHS.
for unit in "$tree"/systemd/*.service; do
    name=${unit##*/}
    sed -e 's|/opt/tarn/bin/distnode\.RPT|/var/log/tarn/distnode/distnode.RPT|g' \
        -e 's|/opt/tarn/bin|/usr/lib/tarn/bin|g' \
        -e 's|/opt/tarn/log|/var/log/tarn|g' \
        -e 's|/opt/tarn/conf|/etc/tarn|g' \
        -e 's|/opt/tarn/|/var/lib/tarn/|g' \
        "$unit" >"$src/debian/tarn.${name%.service}.service"
done
if grep -l /opt/tarn "$src"/debian/*.service; then
    echo "a unit still names /opt/tarn after the rewrite" >&2
    exit 1
fi

# Anything else cmake --install lays out has no place in the package yet: say so, do not drop it.
for entry in "$tree"/*; do
    case ${entry##*/} in
    bin | conf | share | systemd) ;;
    *)
        echo "cmake --install made ${entry##*/}/, which this script does not place" >&2
        exit 1
        ;;
    esac
done

(cd "$src" && debian/rules binary) >"$work/build.log" 2>&1 || {
    cat "$work/build.log" >&2
    exit 1
}
mv "$work/tarn_${version}_amd64.deb" "$out/"
echo "$out/tarn_${version}_amd64.deb"
