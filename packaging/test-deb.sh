#!/bin/sh
# Proves the Debian package in a fresh Debian 12 root (debootstrap, run with systemd-nspawn):
#
#     packaging/test-deb.sh BUILD_DIR
#
# BUILD_DIR is a build tree whose programs are built (cmake --build BUILD_DIR --target deb).
# Two packages are built from it: the project's version and the same rebuilt with a higher
# version. In the root, where systemd is not PID 1:
#   install   apt installs the package with its dependencies; the system user, the directories
#             and the conffiles are there, distnode is enabled but nothing was started; distnode
#             checks its configuration and starts as its user after the seed directory is set
#             in the conffile, loads a film into its catalogue and stops on SIGTERM
#   upgrade   to the rebuilt package: the edited conffile and the catalogue are unchanged, and
#             distnode starts again from them
#   remove    programs gone; configuration, catalogue, logs and the user stay
#   purge     configuration, catalogue and logs gone
# Then the same root is booted with systemd as PID 1: install starts distnode as its user and
# leaves updwatch off, an upgrade restarts the distnode that ran, a reload and a restart take a
# configuration with a line the format skips, an upgrade leaves a stopped distnode stopped,
# remove stops it and keeps the data, purge removes data and configuration. And lintian reports
# no error on the package. Exit 0 when all holds, 1 with the step that failed.
#
# Needs root, debootstrap, systemd-nspawn (systemd-container), lintian and the Debian mirror;
# missing tools are installed with apt-get. The bootstrapped root is kept as a tarball in
# $TARN_DEB_TEST_CACHE (default /var/cache/tarn-test-deb) with the packages apt fetched, so a
# rerun starts from a copy in seconds; delete the directory for a new bootstrap.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
cache=${TARN_DEB_TEST_CACHE:-/var/cache/tarn-test-deb}
mirror=${TARN_DEB_TEST_MIRROR:-http://deb.debian.org/debian}
export DEBIAN_FRONTEND=noninteractive

step() { printf '\n== %s\n' "$*"; }
fail() {
    printf 'FAILED: %s\n' "$*" >&2
    exit 1
}

need=
command -v debootstrap >/dev/null || need="$need debootstrap"
command -v systemd-nspawn >/dev/null || need="$need systemd-container"
command -v lintian >/dev/null || need="$need lintian"
command -v dh >/dev/null || need="$need debhelper"
if [ -n "$need" ]; then
    step "installing$need"
    # shellcheck disable=SC2086 # a list of packages
    apt-get install -y $need >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarn-test-deb.XXXXXX")
lintian_pid=
nspawn_pid=
cleanup() {
    for pid in $lintian_pid $nspawn_pid; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
root=$work/root

step "building the packages"
first=$("$here/build-deb.sh" "$build" "$work/debs")
version=$(dpkg-deb -f "$first" Version)
second=$(TARN_DEB_VERSION="$version+1" "$here/build-deb.sh" "$build" "$work/debs")
echo "$first"
echo "$second"

# lintian takes minutes on 50 MB of programs with debug information: it runs meanwhile.
lintian --fail-on error "$first" >"$work/lintian.out" 2>&1 &
lintian_pid=$!

mkdir -p "$cache/archives/partial"
if [ ! -f "$cache/bookworm.tar" ]; then
    step "bootstrapping Debian 12 into $cache/bookworm.tar (once)"
    debootstrap --variant=minbase bookworm "$work/bootstrap" "$mirror" \
        >"$work/debootstrap.log" 2>&1 || {
        tail -20 "$work/debootstrap.log" >&2
        fail "debootstrap"
    }
    tar -C "$work/bootstrap" -cf "$cache/bookworm.tar.new" . &&
        mv "$cache/bookworm.tar.new" "$cache/bookworm.tar"
    rm -rf "$work/bootstrap"
fi
mkdir "$root"
tar -C "$root" -xf "$cache/bookworm.tar"
# systemd-nspawn mounts a fresh /tmp.
cp "$first" "$second" "$root/root/"
first=/root/${first##*/}
second=/root/${second##*/}

# Runs a shell script in the root. Not booted: PID 1 there is the script's shell, not systemd.
# apt's downloads are kept in the cache across runs.
in_root() {
    systemd-nspawn --quiet --register=no --keep-unit --directory="$root" \
        --bind="$cache/archives:/var/cache/apt/archives" --pipe "$@" </dev/null 2>&1 |
        grep -v '^Attempted to remove disk file system'
}
# Fails the test with $1 unless the script in $2 exits 0 in the root.
check() {
    what=$1
    shift
    in_root /bin/sh -euc "$*; echo CHECK-PASSED" >"$work/check.out" || true
    sed '/^CHECK-PASSED$/d' "$work/check.out"
    grep -qx CHECK-PASSED "$work/check.out" || fail "$what"
    echo "ok: $what"
}

# distnode as its service user in a private network namespace (its ports are fixed): it must
# print that it runs, then stop on SIGTERM with exit 0.
run_distnode() {
    in_root --private-network /bin/sh -euc '
        setpriv --reuid=tarn --regid=tarn --init-groups /usr/sbin/distnode >/tmp/distnode.out 2>&1 &
        pid=$!
        deadline=$(($(date +%s) + 300))
        until grep -q "TarnDistServer is running." /tmp/distnode.out; do
            kill -0 $pid 2>/dev/null || { cat /tmp/distnode.out; echo distnode ended; exit 1; }
            [ $(date +%s) -lt $deadline ] ||
                { cat /tmp/distnode.out; echo not running in 300 s; exit 1; }
            sleep 1
        done
        kill -TERM $pid
        wait $pid || { cat /tmp/distnode.out; echo "distnode exited $?"; exit 1; }
        echo CHECK-PASSED' >"$work/check.out" || true
    grep -qx CHECK-PASSED "$work/check.out" || {
        cat "$work/check.out"
        fail "$1"
    }
    echo "ok: $1"
}

# The catalogue and the state: every file under /var/lib/tarn but the session logs, with its sum.
catalogue_sums() {
    in_root /bin/sh -c 'cd /var/lib/tarn &&
        find . -type f ! -path "./sessionlog/*" -exec md5sum {} + | sort'
}

step "install $version"
# The processes left in the root when apt is done: the maintainer scripts start nothing here.
in_root /bin/sh -ec "apt-get update -q >/dev/null && apt-get install -y -q $first
    echo processes: \$(cat /proc/[0-9]*/comm)" >"$work/install.log" || true
grep -q '^Setting up tarn ' "$work/install.log" || {
    cat "$work/install.log"
    fail "apt-get install"
}
if grep '^processes:' "$work/install.log" | grep -qw -e distnode -e updwatch; then
    fail "the installation started a service where systemd is not PID 1"
fi
check "system user, directories, conffiles, units; nothing started" '
    [ "$(getent passwd tarn | cut -d: -f7)" = /usr/sbin/nologin ]
    for d in dat stat sysfile seedfilelist sessionlog db; do
        [ "$(stat -c %U:%G:%a /var/lib/tarn/$d)" = tarn:tarn:750 ]
    done
    [ "$(stat -c %U:%G /var/log/tarn/distnode)" = tarn:tarn ]
    dpkg-query -W -f="\${Conffiles}\n" tarn | grep -q " /etc/tarn/distserver.conf "
    [ -L /etc/systemd/system/multi-user.target.wants/distnode.service ]
    [ ! -e /etc/systemd/system/multi-user.target.wants/updwatch.service ]'

check "the install lets distnode write each path its check lists" '
    /usr/sbin/distnode --check-config 2>/dev/null >/tmp/paths
    [ -s /tmp/paths ]
    while IFS= read -r path; do
        grep -qxF "ReadWritePaths=\"-$path\"" \
            /etc/systemd/system/distnode.service.d/50-writable-paths.conf
    done </tmp/paths'
check "the seed directory is set in the conffile" '
    mkdir -p /srv/films
    head -c 3000000 /dev/urandom >/srv/films/film.bin
    printf "distserver.seedfile.dir.list=/srv/films\ndistserver.load.only.media.file=0\n" \
        >>/etc/tarn/distserver.conf'
check "distnode --check-config" \
    'setpriv --reuid=tarn --regid=tarn --init-groups /usr/sbin/distnode --check-config'
run_distnode "distnode starts as tarn, loads the film and stops"
check "the film is in the catalogue" 'grep -rlq film.bin /var/lib/tarn'
catalogue_sums >"$work/catalogue.before"
in_root /bin/sh -c 'md5sum /etc/tarn/distserver.conf' >"$work/conf.before"

step "upgrade to $version+1"
in_root /bin/sh -ec "apt-get install -y -q $second" >"$work/upgrade.log" || true
grep -q "^Setting up tarn ($version+1)" "$work/upgrade.log" || {
    cat "$work/upgrade.log"
    fail "apt-get install (upgrade)"
}
check "the new version is installed" \
    "[ \"\$(dpkg-query -W -f='\${Version}' tarn)\" = '$version+1' ]"
in_root /bin/sh -c 'md5sum /etc/tarn/distserver.conf' >"$work/conf.after"
cmp -s "$work/conf.before" "$work/conf.after" || fail "the edited conffile changed on upgrade"
echo "ok: the edited conffile is kept"
catalogue_sums >"$work/catalogue.after"
diff "$work/catalogue.before" "$work/catalogue.after" || fail "the catalogue changed on upgrade"
echo "ok: the catalogue is kept ($(wc -l <"$work/catalogue.after") files)"
run_distnode "distnode starts again after the upgrade"
check "the upgrade lets distnode write the seed directory set since" \
    'grep -qx "ReadWritePaths=\"-/srv/films/*\"" \
        /etc/systemd/system/distnode.service.d/50-writable-paths.conf'

step "remove"
in_root /bin/sh -ec 'apt-get remove -y -q tarn' >"$work/remove.log" || {
    cat "$work/remove.log"
    fail "apt-get remove"
}
check "programs gone; configuration, catalogue, logs and user kept" '
    [ ! -e /usr/lib/tarn/bin/distnode ] && [ ! -e /usr/sbin/distnode ]
    grep -q "^distserver.seedfile.dir.list=/srv/films" /etc/tarn/distserver.conf
    grep -rlq film.bin /var/lib/tarn
    [ -s /var/log/tarn/distnode/distserver.log ]
    getent passwd tarn >/dev/null'

step "purge"
in_root /bin/sh -ec 'apt-get purge -y -q tarn' >"$work/purge.log" || {
    cat "$work/purge.log"
    fail "apt-get purge"
}
check "configuration, catalogue and logs gone" '
    [ ! -e /etc/tarn ] && [ ! -e /var/lib/tarn ] && [ ! -e /var/log/tarn ]
    [ ! -e /etc/systemd/system/distnode.service.d ]
    ! dpkg-query -W -f="\${Status}" tarn 2>/dev/null | grep -q "ok installed"'

# The same root booted: systemd is PID 1 there, in a private network namespace. The package's
# dependencies stay installed after the purge, so apt needs no mirror now.
step "systemd as PID 1"
systemd-nspawn --quiet --register=no --keep-unit --directory="$root" --private-network --boot \
    </dev/null >"$work/boot.log" 2>&1 &
nspawn_pid=$!
in_booted() {
    init=$(pgrep -P $nspawn_pid | head -1)
    [ -n "$init" ] || return 1
    nsenter --target "$init" --all /bin/sh -euc "$*" </dev/null 2>&1
}
deadline=$(($(date +%s) + 300))
until state=$(in_booted 'systemctl is-system-running' 2>/dev/null) &&
    { [ "$state" = running ] || [ "$state" = degraded ]; }; do
    kill -0 $nspawn_pid 2>/dev/null || {
        cat "$work/boot.log"
        fail "the root did not boot"
    }
    [ "$(date +%s)" -lt $deadline ] || fail "the root has not booted in 300 s (state: $state)"
    sleep 1
done
booted() {
    what=$1
    shift
    in_booted "$*; echo CHECK-PASSED" >"$work/check.out" || true
    sed '/^CHECK-PASSED$/d' "$work/check.out"
    grep -qx CHECK-PASSED "$work/check.out" || fail "$what"
    echo "ok: $what"
}
booted "install starts distnode as tarn, enables it, leaves updwatch off" "
    apt-get install -y -q $first >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
    systemctl is-active --quiet distnode && systemctl is-enabled --quiet distnode
    ! systemctl is-active --quiet updwatch && ! systemctl is-enabled --quiet updwatch
    [ \"\$(stat -c %U /proc/\$(systemctl show -p MainPID --value distnode))\" = tarn ]"
booted "upgrade restarts the distnode that ran" "
    before=\$(systemctl show -p MainPID --value distnode)
    apt-get install -y -q $second >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
    systemctl is-active --quiet distnode
    [ \"\$(systemctl show -p MainPID --value distnode)\" != \"\$before\" ]"
booted "a line the format skips stops neither a reload nor a restart" "
    log=/var/log/tarn/distnode/distserver.log
    printf 'not a setting\\n' >>/etc/tarn/distserver.conf
    pid=\$(systemctl show -p MainPID --value distnode)
    systemctl reload distnode
    deadline=\$((\$(date +%s) + 120))
    until grep -q 'settings reloaded' \$log; do
        [ \$(date +%s) -lt \$deadline ] || { tail -20 \$log; exit 1; }
        sleep 1
    done
    grep -q \"no '=' in the line; it is ignored\" \$log
    [ \"\$(systemctl show -p MainPID --value distnode)\" = \"\$pid\" ]
    systemctl restart distnode
    systemctl is-active --quiet distnode"
booted "an upgrade leaves a stopped distnode stopped" "
    systemctl stop distnode
    apt-get install -y -q --reinstall $second >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
    ! systemctl is-active --quiet distnode
    systemctl start distnode"
booted "remove stops distnode and keeps the data" "
    apt-get remove -y -q tarn >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
    ! systemctl is-active --quiet distnode
    [ -d /var/lib/tarn/sysfile ] && [ -f /etc/tarn/distserver.conf ]"
booted "purge removes data and configuration" "
    apt-get purge -y -q tarn >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
    [ ! -e /etc/tarn ] && [ ! -e /var/lib/tarn ] && [ ! -e /var/log/tarn ]"
in_booted 'systemctl poweroff' >/dev/null || true
deadline=$(($(date +%s) + 120))
while kill -0 $nspawn_pid 2>/dev/null && [ "$(date +%s)" -lt $deadline ]; do sleep 1; done
kill $nspawn_pid 2>/dev/null || true
wait $nspawn_pid || true
nspawn_pid=

step "lintian"
status=0
wait $lintian_pid || status=$?
lintian_pid=
[ $status -eq 0 ] || {
    cat "$work/lintian.out"
    fail "lintian reports errors"
}
cat "$work/lintian.out"

echo
echo "test-deb: install, upgrade, remove and purge of $version passed"
