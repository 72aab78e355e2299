#!/bin/sh
# Tarn distribution server @TARN_VERSION@ -- installer and updater.
#
# A self-extracting archive: this script, then a gzip-compressed tar of the programs, the sample
# configuration and the systemd units. Usage:
#
#     sh tarn-setup-@TARN_VERSION@.sh [/S] [/U] [/D=<directory>]
#
#   /S              silent: no question asked (the update monitor runs it this way)
#   /U              uninstall the services: stop and remove both (the files stay)
#   /D=<directory>  installation directory, absolute (default /opt/tarn)
#
# It installs bin/distnode, bin/updwatch, bin/libfetchlib.so, bin/libsetupkit.so and
# bin/setupcall, copies each sample
# configuration file into conf/ unless a file of that name is there already (existing
# configuration is never touched), writes the systemd units to systemd/, creates the state
# directories, and (re)starts both services. An update over an existing installation stops the
# services first and replaces the programs by rename, so running copies are never overwritten.
#
# Services: TARN_SETUP_SERVICES=auto (default) uses systemd when the distnode unit is enabled
# there, and the project's own service manager ($TARN_SCM_DIR) otherwise; "scm" and "systemd"
# choose one, "none" installs files only. With the service manager the services are installed,
# started, stopped and removed through libsetupkit.so (bin/setupcall calls its exports); where
# the library cannot be loaded the programs' own service commands do it. A copy of everything
# printed goes to log/setup.log.
set -u

VERSION='@TARN_VERSION@'
PAYLOAD_SHA256='@PAYLOAD_SHA256@'
PROGRAMS='distnode updwatch libfetchlib.so libsetupkit.so setupcall'
STATE_DIRS='bin conf dat stat sysfile seedfilelist sessionlog db log systemd'
UNITS='distnode.service updwatch.service'

DIR=/opt/tarn
SILENT=0
UNINSTALL=0
LOG=
TMP=

say() {
    printf '%s\n' "$*"
    if [ -n "$LOG" ]; then
        printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >>"$LOG" 2>/dev/null
    fi
}

fail() {
    say "setup failed: $*" >&2
    exit 1
}

usage() {
    echo "usage: $0 [/S] [/U] [/D=<absolute directory>]"
}

cleanup() {
    if [ -n "$TMP" ]; then
        rm -rf "$TMP"
    fi
}

for arg in "$@"; do
    case $arg in
    /S | /s) SILENT=1 ;;
    /U | /u) UNINSTALL=1 ;;
    /D=* | /d=*) DIR=${arg#/[Dd]=} ;;
    -h | --help | '/?')
        usage
        exit 0
        ;;
    *)
        echo "unknown argument: $arg" >&2
        usage >&2
        exit 2
        ;;
    esac
done

# The directory ends up in systemd units and service commands: keep it to plain characters.
while [ "${DIR%/}" != "$DIR" ] && [ "$DIR" != / ]; do DIR=${DIR%/}; done
case $DIR in
/?*) ;;
*)
    echo "the installation directory must be an absolute path other than /: '$DIR'" >&2
    exit 2
    ;;
esac
case $DIR in
*[!A-Za-z0-9._/+-]*)
    echo "the installation directory may hold only letters, digits and . _ / + -: '$DIR'" >&2
    exit 2
    ;;
esac

if [ "$SILENT" -eq 0 ] && [ -t 0 ]; then
    if [ "$UNINSTALL" -eq 1 ]; then
        question="Stop and remove the Tarn services installed in $DIR?"
    else
        question="Install Tarn distribution server $VERSION into $DIR?"
    fi
    printf '%s [y/N] ' "$question"
    read -r answer || answer=
    case $answer in
    y | Y | yes | YES) ;;
    *)
        echo "nothing changed"
        exit 0
        ;;
    esac
fi

if [ "$UNINSTALL" -eq 0 ]; then
    for d in $STATE_DIRS; do
        mkdir -p "$DIR/$d" || fail "can not create $DIR/$d"
    done
    LOG=$DIR/log/setup.log
    say "Tarn distribution server $VERSION: setup into $DIR"
else
    if [ -d "$DIR/log" ]; then
        LOG=$DIR/log/setup.log
    fi
    say "Tarn distribution server $VERSION: removing the services of $DIR"
fi

trap cleanup EXIT
trap 'exit 1' HUP INT TERM
TMP=$(mktemp -d "${TMPDIR:-/tmp}/tarn-setup.XXXXXX") || fail "can not create a temporary directory"
line=$(awk '/^__TARN_PAYLOAD_BELOW__$/ { print NR + 1; exit }' "$0")
[ -n "$line" ] || fail "$0 carries no archive"
tail -n +"$line" "$0" >"$TMP/payload.tar.gz" || fail "can not read the archive"
if command -v sha256sum >/dev/null 2>&1; then
    actual=$(sha256sum "$TMP/payload.tar.gz" | cut -d' ' -f1)
    [ "$actual" = "$PAYLOAD_SHA256" ] || fail "the archive is damaged (checksum $actual)"
fi
mkdir "$TMP/files" && tar -xzf "$TMP/payload.tar.gz" -C "$TMP/files" ||
    fail "can not unpack the archive"

services=${TARN_SETUP_SERVICES:-auto}
if [ "$services" = auto ]; then
    services=scm
    if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1 &&
        systemctl is-enabled --quiet distnode.service 2>/dev/null; then
        services=systemd
    fi
fi
case $services in
scm | systemd | none) ;;
*) fail "TARN_SETUP_SERVICES must be auto, scm, systemd or none, not '$services'" ;;
esac
say "services: $services"

# Runs a program's service command; its output goes to the screen and the log.
service_command() {
    program=$1
    word=$2
    output=$("$DIR/bin/$program" "$word" </dev/null 2>&1)
    status=$?
    printf '%s\n' "$output" | while IFS= read -r text; do say "  $program $word: $text"; done
    return $status
}

# Calls an export of libsetupkit.so (the copy in this installer's archive, so that an update
# uses the library it brings). Its message boxes go to the log, answered by $TARN_MSGBOX_ANSWER.
# Status: 0 the export returned 0, 1 it returned an error, 3 the library could not be loaded.
setupkit_call() {
    output=$("$TMP/files/bin/setupcall" "$@" </dev/null 2>&1)
    status=$?
    printf '%s\n' "$output" | while IFS= read -r text; do say "  setupkit $1: $text"; done
    return $status
}

# One service operation (install, start, stop, remove) for one program, through the library,
# or through the program's own service command when the library cannot be loaded here.
service_do() {
    operation=$1
    program=$2
    case $program in
    distnode) kit=distserver ;;
    *) kit=distupdateserver ;;
    esac
    case $operation in
    install) setupkit_call "install_$kit" "$DIR/bin/$program" ;;
    start) setupkit_call "start_$kit" ;;
    stop) setupkit_call "stop_$kit" ;;
    uninstall-stop) setupkit_call "un_stop_$kit" ;;
    remove) setupkit_call "un_unstall_$kit" ;;
    esac
    status=$?
    [ "$status" -ne 3 ] && return $status
    case $operation in
    install | start | stop) word=$operation ;;
    uninstall-stop) word=stop ;;
    remove) word=unstall ;;
    esac
    [ -x "$DIR/bin/$program" ] || return 1
    say "  libsetupkit.so unusable here: $program $word instead"
    service_command "$program" "$word"
    status=$?
    if [ "$word" = start ]; then
        case $output in
        *"start service success"* | *"already on runing"*) status=0 ;;
        *) status=1 ;;
        esac
    fi
    return $status
}

if [ "$UNINSTALL" -eq 1 ]; then
    failures=0
    case $services in
    scm)
        for program in updwatch distnode; do
            service_do uninstall-stop "$program"
        done
        for program in updwatch distnode; do
            service_do remove "$program" || failures=1
        done
        ;;
    systemd)
        say "stopping and disabling updwatch.service and distnode.service"
        systemctl disable --now updwatch.service distnode.service || failures=1
        ;;
    none) say "services left alone" ;;
    esac
    if [ "$failures" -ne 0 ]; then
        say "warning: a service could not be removed"
        exit 1
    fi
    say "services of $DIR removed; the files stay"
    exit 0
fi

# An update: the running services give way first (the update monitor before the server, so
# that it starts nothing meanwhile). A service that is not installed is no error here.
case $services in
scm)
    for program in updwatch distnode; do
        service_do stop "$program"
    done
    ;;
systemd)
    say "stopping updwatch.service and distnode.service"
    systemctl stop updwatch.service distnode.service
    ;;
esac

for program in $PROGRAMS; do
    src=$TMP/files/bin/$program
    [ -f "$src" ] || fail "the archive lacks bin/$program"
    cp "$src" "$DIR/bin/.$program.new" &&
        chmod 755 "$DIR/bin/.$program.new" &&
        mv -f "$DIR/bin/.$program.new" "$DIR/bin/$program" ||
        fail "can not install bin/$program"
    say "installed bin/$program"
done

for src in "$TMP"/files/conf/*; do
    name=${src##*/}
    if [ -e "$DIR/conf/$name" ]; then
        say "kept conf/$name"
    else
        cp "$src" "$DIR/conf/$name" || fail "can not install conf/$name"
        say "installed conf/$name"
    fi
done

for unit in $UNITS; do
    sed "s|/opt/tarn|$DIR|g" "$TMP/files/systemd/$unit" >"$DIR/systemd/.$unit.new" &&
        mv -f "$DIR/systemd/.$unit.new" "$DIR/systemd/$unit" ||
        fail "can not install systemd/$unit"
    say "installed systemd/$unit"
done

warnings=0
case $services in
scm)
    for program in distnode updwatch; do
        service_do install "$program" || warnings=1
    done
    for program in updwatch distnode; do
        service_do start "$program" || warnings=1
    done
    ;;
systemd)
    systemctl daemon-reload &&
        systemctl start distnode.service updwatch.service || warnings=1
    ;;
none)
    say "services left alone; see $DIR/systemd/ or run bin/distnode install"
    ;;
esac
if [ "$warnings" -ne 0 ]; then
    say "warning: a service could not be installed or started; the files are in place"
fi
say "setup of $VERSION into $DIR done"
exit 0
__TARN_PAYLOAD_BELOW__
