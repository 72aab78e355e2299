#!/bin/sh
# Tarn distribution server @TARN_VERSION@ -- installer and updater.
#
# A self-extracting archive: this script, then a gzip-compressed tar of the programs, the sample
# configuration and the systemd units. Usage:
#
#     sh tarn-setup-@TARN_VERSION@.sh [/S] [/U [/P]] [/D=<directory>]
#
#   /S              silent: no question asked (the update monitor runs it this way)
#   /U              uninstall: stop both services (and wait), remove their units and
#                   registrations and the programs; configuration, data and logs stay
#   /P              with /U, purge: remove the whole installation directory too
#   /D=<directory>  installation directory, absolute (default /opt/tarn)
#
# It installs bin/distnode, bin/updwatch, bin/libfetchlib.so, bin/libsetupkit.so and
# bin/setupcall, copies each sample configuration file into conf/ unless a file of that name is
# there already (existing configuration is never touched), writes the systemd units to systemd/,
# creates the state directories, and (re)starts the services that should run. An update over an
# existing installation stops the services first and replaces the programs by rename, so running
# copies are never overwritten. Any failure after the stop puts the previous programs, units and
# configuration back and starts again what ran before; the installer then exits 1 with the
# reason. A service that does not start (within $TARN_SETUP_START_WAIT seconds under systemd)
# is such a failure. What ran before includes the services named in $TARN_SETUP_RESTART, which
# the caller stopped for the update (updwatch stops distnode before it starts the installer):
# every failure of an update, a damaged archive too, starts them again.
#
# Services: TARN_SETUP_SERVICES=auto (default) uses systemd where it runs (PID 1 is systemd):
# the units go to $TARN_SYSTEMD_UNIT_DIR (default /etc/systemd/system), are enabled and started,
# and distnode runs as the system user tarn, created here. Elsewhere the project's own service
# manager ($TARN_SCM_DIR) runs both as root. "scm" and "systemd" choose one, "none" installs
# files only. With the service manager the services are installed, started, stopped and removed
# through libsetupkit.so (bin/setupcall calls its exports); where the library cannot be loaded
# the programs' own service commands do it. A copy of everything printed goes to log/setup.log.
#
# Exit codes: 0 done, 1 failed (the host is as it was before, or the reason says what is left),
# 2 bad arguments.
set -u

VERSION='@TARN_VERSION@'
PAYLOAD_SHA256='@PAYLOAD_SHA256@'
PROGRAMS='distnode updwatch libfetchlib.so libsetupkit.so setupcall'
# The public key updwatch checks the signatures of installers with; installed with the programs
# when the archive carries one (a signed build), and otherwise left as it is.
SIGNING_KEY=update-signing-key.pem
STATE_DIRS='bin conf dat stat sysfile seedfilelist sessionlog db log systemd'
# What distnode writes when it runs as its own user; it only reads the rest.
SERVER_DIRS='dat stat sysfile seedfilelist sessionlog db log/distnode'
SERVICE_USER=${TARN_SERVICE_USER:-tarn}
UNITS='distnode.service updwatch.service'
SCM_DIR=${TARN_SCM_DIR:-/var/lib/tarn/scm}
UNIT_DIR=${TARN_SYSTEMD_UNIT_DIR:-/etc/systemd/system}
# How long an update waits for a service that is still starting or stopping, in seconds.
STOP_WAIT=${TARN_SETUP_STOP_WAIT:-300}
# How long a start of a systemd unit may take before the update counts it as failed, in seconds.
START_WAIT=${TARN_SETUP_START_WAIT:-600}
# Services stopped for this update by whoever started it.
RESTART=${TARN_SETUP_RESTART:-}

DIR=/opt/tarn
SILENT=0
UNINSTALL=0
PURGE=0
LOG=
TMP=

say() {
    printf '%s\n' "$*"
    if [ -n "$LOG" ]; then
        printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >>"$LOG" 2>/dev/null
    fi
}

# What ran before the update began; filled in once the services can be asked.
was_running=

fail() {
    say "setup failed: $*" >&2
    [ -z "$was_running" ] || start_again
    exit 1
}

usage() {
    echo "usage: $0 [/S] [/U [/P]] [/D=<absolute directory>]"
}

bad_argument() {
    echo "$*" >&2
    usage >&2
    exit 2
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
    /P | /p) PURGE=1 ;;
    /D=* | /d=*) DIR=${arg#/[Dd]=} ;;
    -h | --help | '/?')
        usage
        exit 0
        ;;
    *) bad_argument "unknown argument: $arg" ;;
    esac
done
[ "$PURGE" -eq 0 ] || [ "$UNINSTALL" -eq 1 ] || bad_argument "/P goes with /U only"
case $STOP_WAIT in
'' | *[!0-9]*) bad_argument "TARN_SETUP_STOP_WAIT is not a number of seconds: '$STOP_WAIT'" ;;
esac
case $START_WAIT in
'' | *[!0-9]* | 0) bad_argument "TARN_SETUP_START_WAIT is not a number of seconds: '$START_WAIT'" ;;
esac
for program in $RESTART; do
    case $program in
    distnode | updwatch) ;;
    *) bad_argument "TARN_SETUP_RESTART names no service of this installer: '$program'" ;;
    esac
done
case $SERVICE_USER in
[a-z_]*[!a-z0-9_-]* | [!a-z_]* | '') bad_argument "TARN_SERVICE_USER is not a user name: '$SERVICE_USER'" ;;
esac

# The directory ends up in systemd units, service commands and, with /U /P, in rm -rf: keep it
# to plain characters and to a directory that is not the root, however it is written.
while [ "${DIR%/}" != "$DIR" ] && [ "$DIR" != / ]; do DIR=${DIR%/}; done
case $DIR in
/?*) ;;
*) bad_argument "the installation directory must be an absolute path other than /: '$DIR'" ;;
esac
case $DIR in
*[!A-Za-z0-9._/+-]*)
    bad_argument "the installation directory may hold only letters, digits and . _ / + -: '$DIR'"
    ;;
esac
case "$DIR/" in
*/./* | */../* | *//*) bad_argument "the installation directory must not hold '.', '..' or '//': '$DIR'" ;;
esac
resolved=$(readlink -m -- "$DIR" 2>/dev/null || realpath -m -- "$DIR" 2>/dev/null || printf '%s' "$DIR")
[ "$resolved" != / ] || bad_argument "the installation directory resolves to /: '$DIR'"

if [ "$SILENT" -eq 0 ] && [ -t 0 ]; then
    if [ "$UNINSTALL" -eq 1 ]; then
        question="Stop and remove the Tarn services and programs installed in $DIR?"
        [ "$PURGE" -eq 0 ] || question="Stop the Tarn services and delete $DIR with all its data?"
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
    say "Tarn distribution server $VERSION: removing $DIR"
fi

trap cleanup EXIT
trap 'exit 1' HUP INT TERM

services=${TARN_SETUP_SERVICES:-auto}
if [ "$services" = auto ]; then
    services=scm
    if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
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
    # A damaged archive brings none: the programs' own service commands stand in.
    [ -x "$TMP/files/bin/setupcall" ] || return 3
    output=$("$TMP/files/bin/setupcall" "$@" </dev/null 2>&1)
    status=$?
    printf '%s\n' "$output" | while IFS= read -r text; do say "  setupkit $1: $text"; done
    return $status
}

service_name() {
    case $1 in
    distnode) echo TarnDistServer ;;
    *) echo TarnDistServerUpdate ;;
    esac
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

# The state of a service of the project's manager: 1 stopped (or not registered), 2 starting,
# 3 stopping, 4 running. A recorded process that is gone or a zombie counts as stopped.
scm_state() {
    file=$SCM_DIR/$(service_name "$1")/status
    [ -f "$file" ] || {
        echo 1
        return
    }
    state=$(sed -n 's/^state=//p' "$file")
    pid=$(sed -n 's/^pid=//p' "$file")
    case $pid in
    '' | 0 | *[!0-9]*)
        echo 1
        return
        ;;
    esac
    if kill -0 "$pid" 2>/dev/null && ! grep -q '^[^)]*) Z' "/proc/$pid/stat" 2>/dev/null; then
        echo "${state:-1}"
    else
        echo 1
    fi
}

scm_registered() {
    [ -f "$SCM_DIR/$(service_name "$1")/service.conf" ]
}

# Stops a service of the project's manager and waits until its process is gone. A service that
# is still starting cannot take the stop control yet: it is given up to STOP_WAIT seconds to
# finish starting (or to end) and then asked again. False when it still runs.
scm_stop_and_wait() {
    program=$1
    operation=${2:-stop}
    waited=0
    asked=0
    while :; do
        case $(scm_state "$program") in
        1) return 0 ;;
        4)
            if [ "$asked" -eq 0 ]; then
                service_do "$operation" "$program"
                asked=1
                continue
            fi
            ;;
        2) [ "$waited" -ne 0 ] || say "  $program is still starting; waiting for it to stop it" ;;
        esac
        if [ "$waited" -ge "$STOP_WAIT" ]; then
            say "  $program has not stopped within $STOP_WAIT seconds"
            return 1
        fi
        # A running service that has not stopped yet is asked again every ten seconds.
        [ $((waited % 10)) -ne 9 ] || asked=0
        sleep 1
        waited=$((waited + 1))
    done
}

# The sandbox lets distnode write what its configuration makes it write, as its own check lists
# it (one absolute path a line): a drop-in of ReadWritePaths, each ignored while it is missing.
write_writable_paths() {
    dropin=$UNIT_DIR/distnode.service.d
    if ! "$DIR/bin/distnode" --check-config >"$TMP/writable-paths" 2>"$TMP/check-config"; then
        while IFS= read -r line; do say "  $line"; done <"$TMP/check-config"
        return 1
    fi
    # Lines the server skips are named, and do not stop the installation.
    while IFS= read -r line; do
        case $line in "distnode: warning: "*) say "  $line" ;; esac
    done <"$TMP/check-config"
    mkdir -p "$dropin" || return 1
    {
        printf '# Written by the installer from "distnode --check-config".\n[Service]\n'
        while IFS= read -r path; do
            [ -z "$path" ] || printf 'ReadWritePaths="-%s"\n' "$(printf '%s' "$path" | sed -e 's/%/%%/g' -e 's/["\\]/\\&/g')"
        done <"$TMP/writable-paths"
    } >"$dropin/.50-writable-paths.conf.new" &&
        mv -f "$dropin/.50-writable-paths.conf.new" "$dropin/50-writable-paths.conf"
}

systemd_active() {
    systemctl is-active --quiet "$1.service" 2>/dev/null
}

# The last lines systemd knows about a unit, for the reason of a failed start.
systemd_reason() {
    systemctl status --no-pager --lines=10 "$1.service" 2>&1 | while IFS= read -r text; do
        say "  $text"
    done
}

# Stops both services (the update monitor first, so that it starts nothing meanwhile) and
# waits; false, with the reason said, when one still runs.
stop_services() {
    case $services in
    scm)
        for program in updwatch distnode; do
            scm_stop_and_wait "$program" || return 1
        done
        ;;
    systemd)
        # systemctl waits for the stop job, which also ends a start still under way.
        systemctl stop updwatch.service distnode.service
        for program in updwatch distnode; do
            if systemd_active "$program"; then
                say "  $program.service is still active"
                return 1
            fi
        done
        ;;
    esac
    return 0
}

# Starts one service and checks that it runs; false, with the reason said, when it does not.
start_service() {
    program=$1
    case $services in
    scm)
        service_do start "$program" && [ "$(scm_state "$program")" = 4 ] && return 0
        say "  $program did not start; its service state is $(scm_state "$program")"
        return 1
        ;;
    systemd)
        # A unit that never reports ready would hold systemctl for ever; the stop of the
        # roll-back also ends its start job.
        timeout "$START_WAIT" systemctl start "$program.service"
        status=$?
        [ "$status" -eq 0 ] && systemd_active "$program" && return 0
        if [ "$status" -eq 124 ]; then
            say "  $program.service has not started within $START_WAIT seconds:"
        else
            say "  $program.service did not start:"
        fi
        systemd_reason "$program"
        return 1
        ;;
    esac
    return 0
}

# Under systemd distnode runs as its own system user, which owns only what distnode writes.
prepare_service_user() {
    if ! id -u "$SERVICE_USER" >/dev/null 2>&1; then
        useradd --system --user-group --no-create-home --home-dir "$DIR" \
            --shell /usr/sbin/nologin "$SERVICE_USER" || return 1
        say "created the system user $SERVICE_USER"
    fi
    # Recursively, for what an earlier run as root left there; links are changed, not followed.
    for d in $SERVER_DIRS; do
        mkdir -p "$DIR/$d" && chown -R -h "$SERVICE_USER:$SERVICE_USER" "$DIR/$d" &&
            chmod 0750 "$DIR/$d" || return 1
    done
    # The crash report is appended to this file; the user may not write anything else in bin/.
    touch "$DIR/bin/distnode.RPT" && chown "$SERVICE_USER:$SERVICE_USER" "$DIR/bin/distnode.RPT"
}

# Starts again what ran before the update began and does not run now.
start_again() {
    for program in $was_running; do
        case $services in
        scm) [ "$(scm_state "$program")" = 1 ] || continue ;;
        systemd) ! systemd_active "$program" || continue ;;
        esac
        start_service "$program" || say "  could not start $program again"
    done
}

# What ran before the update began, so that a failure can start it again: what runs now and
# what the caller stopped for the update.
if [ "$UNINSTALL" -eq 0 ]; then
    for program in distnode updwatch; do
        case " $RESTART " in
        *" $program "*)
            was_running="$was_running $program"
            continue
            ;;
        esac
        case $services in
        scm) [ "$(scm_state "$program")" = 1 ] || was_running="$was_running $program" ;;
        systemd) ! systemd_active "$program" || was_running="$was_running $program" ;;
        esac
    done
fi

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

if [ "$UNINSTALL" -eq 1 ]; then
    if [ "$PURGE" -eq 1 ] && [ -d "$DIR" ]; then
        # Only a tree this installer made is deleted whole.
        for entry in "$DIR"/* "$DIR"/.[!.]*; do
            [ -e "$entry" ] || continue
            case " $STATE_DIRS var " in
            *" ${entry##*/} "*) ;;
            *) fail "$DIR holds ${entry##*/}, which this installer did not make; nothing deleted" ;;
            esac
        done
    fi
    failures=0
    case $services in
    scm)
        for program in updwatch distnode; do
            scm_registered "$program" || continue
            if ! scm_stop_and_wait "$program" uninstall-stop; then
                say "could not stop $(service_name "$program")"
                failures=1
                continue
            fi
            service_do remove "$program" || failures=1
        done
        ;;
    systemd)
        say "stopping and disabling updwatch.service and distnode.service"
        systemctl disable --now updwatch.service distnode.service
        for program in updwatch distnode; do
            if systemd_active "$program"; then
                say "could not stop $program.service"
                failures=1
            else
                rm -f "$UNIT_DIR/$program.service"
                rm -f "$UNIT_DIR/$program.service.d/50-writable-paths.conf"
                rmdir "$UNIT_DIR/$program.service.d" 2>/dev/null || :
            fi
        done
        systemctl daemon-reload
        ;;
    none) say "services left alone" ;;
    esac
    if [ "$failures" -ne 0 ]; then
        say "uninstall failed: a service could not be stopped or removed; the files stay"
        exit 1
    fi
    for program in $PROGRAMS $SIGNING_KEY; do
        rm -f "$DIR/bin/$program"
    done
    for unit in $UNITS; do
        rm -f "$DIR/systemd/$unit"
    done
    rm -rf "$DIR/bin/.previous"
    if [ "$PURGE" -eq 1 ]; then
        LOG=
        rm -rf -- "$resolved" || fail "can not remove $DIR"
        say "services removed, $DIR deleted"
    else
        say "services and programs of $DIR removed; configuration and data stay"
    fi
    exit 0
fi

BACKUP=$DIR/bin/.previous
FILES=$PROGRAMS
[ ! -f "$TMP/files/bin/$SIGNING_KEY" ] || FILES="$FILES $SIGNING_KEY"
added_conf=
replaced=0
fresh=1
[ ! -e "$DIR/bin/distnode" ] || fresh=0

# Puts back what this run replaced and starts what ran before; then fails with the reason.
roll_back() {
    reason=$1
    say "setup failed: $reason"
    if [ "$fresh" -eq 1 ]; then
        say "nothing was installed in $DIR before; the files stay for a look"
        exit 1
    fi
    if [ "$replaced" -eq 1 ]; then
        say "putting the previous installation back"
        stop_services
        for program in $FILES; do
            if [ "$BACKUP/$program" -ef "$DIR/bin/$program" ]; then
                : # not replaced yet
            elif [ -e "$BACKUP/$program" ]; then
                mv -f "$BACKUP/$program" "$DIR/bin/$program" || say "  can not restore bin/$program"
            elif [ -e "$BACKUP/$program.absent" ]; then
                rm -f "$DIR/bin/$program"
            fi
        done
        for unit in $UNITS; do
            if [ -f "$BACKUP/$unit" ]; then
                cp -f "$BACKUP/$unit" "$DIR/systemd/$unit"
                [ "$services" != systemd ] || cp -f "$BACKUP/$unit" "$UNIT_DIR/$unit"
            fi
        done
        for name in $added_conf; do
            rm -f "$DIR/conf/$name"
        done
        rm -rf "$BACKUP"
        [ "$services" != systemd ] || systemctl daemon-reload
    fi
    start_again
    exit 1
}

# An update: the running services give way first. A service that does not stop ends the
# update before anything is replaced.
if ! stop_services; then
    roll_back "a service could not be stopped"
fi

rm -rf "$BACKUP" && mkdir -p "$BACKUP" || roll_back "can not create $BACKUP"
for unit in $UNITS; do
    if [ -f "$DIR/systemd/$unit" ]; then
        cp -p "$DIR/systemd/$unit" "$BACKUP/$unit" || roll_back "can not keep a copy of $unit"
    fi
done
for program in $FILES; do
    if [ -e "$DIR/bin/$program" ]; then
        ln -f "$DIR/bin/$program" "$BACKUP/$program" 2>/dev/null ||
            cp -p "$DIR/bin/$program" "$BACKUP/$program" ||
            roll_back "can not keep a copy of bin/$program"
    else
        : >"$BACKUP/$program.absent"
    fi
done
replaced=1

for program in $FILES; do
    src=$TMP/files/bin/$program
    [ -f "$src" ] || roll_back "the archive lacks bin/$program"
    mode=755
    [ "$program" != "$SIGNING_KEY" ] || mode=644
    cp "$src" "$DIR/bin/.$program.new" &&
        chmod "$mode" "$DIR/bin/.$program.new" &&
        mv -f "$DIR/bin/.$program.new" "$DIR/bin/$program" ||
        roll_back "can not install bin/$program"
    say "installed bin/$program"
done

for src in "$TMP"/files/conf/*; do
    name=${src##*/}
    if [ -e "$DIR/conf/$name" ]; then
        say "kept conf/$name"
    else
        cp "$src" "$DIR/conf/$name" || roll_back "can not install conf/$name"
        added_conf="$added_conf $name"
        say "installed conf/$name"
    fi
done

for unit in $UNITS; do
    sed -e "s|/opt/tarn|$DIR|g" -e "s|^User=tarn\$|User=$SERVICE_USER|" \
        -e "s|^Group=tarn\$|Group=$SERVICE_USER|" "$TMP/files/systemd/$unit" >"$DIR/systemd/.$unit.new" &&
        mv -f -T "$DIR/systemd/.$unit.new" "$DIR/systemd/$unit" ||
        roll_back "can not install systemd/$unit"
    say "installed systemd/$unit"
done

case $services in
scm)
    for program in distnode updwatch; do
        service_do install "$program" || roll_back "can not register $(service_name "$program")"
    done
    for program in distnode updwatch; do
        start_service "$program" || roll_back "$(service_name "$program") did not start"
    done
    ;;
systemd)
    prepare_service_user || roll_back "can not prepare the system user $SERVICE_USER"
    # Services of the project's own manager from an earlier installation give way to the units.
    for program in updwatch distnode; do
        if scm_registered "$program"; then
            scm_stop_and_wait "$program" uninstall-stop && service_do remove "$program" ||
                roll_back "can not remove the earlier registration of $(service_name "$program")"
        fi
    done
    mkdir -p "$UNIT_DIR" || roll_back "can not create $UNIT_DIR"
    for unit in $UNITS; do
        cp -f "$DIR/systemd/$unit" "$UNIT_DIR/$unit" || roll_back "can not install $UNIT_DIR/$unit"
    done
    write_writable_paths || roll_back "can not write the paths distnode writes into its unit"
    systemctl daemon-reload && systemctl enable $UNITS || roll_back "can not enable the units"
    for program in distnode updwatch; do
        start_service "$program" || roll_back "$program.service did not start"
    done
    ;;
none)
    say "services left alone; see $DIR/systemd/ or run bin/distnode install"
    ;;
esac
rm -rf "$BACKUP"
say "setup of $VERSION into $DIR done"
exit 0
__TARN_PAYLOAD_BELOW__
