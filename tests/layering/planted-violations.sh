#!/usr/bin/env bash
# Plants one layering violation at a time in a scratch copy of the source tree and expects the
# check to fail naming it; the untouched copy must pass.
#   planted-violations.sh sources <source root>          the include check
#   planted-violations.sh links <source root> <cmake>     the configure-time link check
set -uo pipefail
kind=$1
source_root=$(cd "$2" && pwd)
cmake=${3:-cmake}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree
mkdir "$tree"
tar -C "$source_root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tree" -xf -

failures=0
check() {
    if [ "$kind" = sources ]; then
        bash "$tree/scripts/check-includes.sh" "$tree" 2>&1
    else
        # One build directory for every run: a reconfigure skips the compiler checks.
        "$cmake" -S "$tree" -B "$scratch/build" -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF 2>&1
    fi
}

if ! out=$(check); then
    echo "FAIL: the clean tree does not pass:"
    echo "$out"
    exit 1
fi

# plant <name> <file> <expected message part> <line to append to the file>
# plant_edit <name> <file> <expected message part> <sed expression changing the file>
plant() { plant_with append "$@"; }
plant_edit() { plant_with edit "$@"; }
plant_with() {
    local how=$1 name=$2 file=$tree/$3 expect=$4 change=$5 saved=$scratch/saved existed=1
    if [ -f "$file" ]; then cp "$file" "$saved"; else existed=0; mkdir -p "$(dirname "$file")"; fi
    if [ "$how" = append ]; then
        printf '%s\n' "$change" >>"$file"
    else
        sed -i "$change" "$file"
        if cmp -s "$file" "$saved"; then
            echo "FAIL: $name: the planted change did not apply"
            failures=$((failures + 1))
            return
        fi
    fi
    local out status
    out=$(check)
    status=$?
    if [ $status -eq 0 ]; then
        echo "FAIL: $name passed the check"
        failures=$((failures + 1))
    elif [[ "$out" != *"$expect"* ]]; then
        echo "FAIL: $name failed without naming it ('$expect'):"
        echo "$out"
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
    if [ $existed = 1 ]; then mv "$saved" "$file"; else rm -f "$file"; fi
}

if [ "$kind" = sources ]; then
    plant "sibling include" src/distserver/hub/PingThread.cpp \
        "hub may not use admin" '#include "distserver/admin/AdminContext.h"'
    plant "upward include" src/common/Text.cpp \
        "common may not use catalogue" '#include "distserver/catalogue/SeedFileList.h"'
    plant "include from the same directory" src/distserver/upload/P2PSession.cpp \
        '"P2PCommandHandler.h" is relative' '#include "P2PCommandHandler.h"'
    plant "include through a parent directory" src/distserver/upload/P2PSession.cpp \
        '"../catalogue/SeedFileList.h" is relative' '#include "../catalogue/SeedFileList.h"'
    plant "angle-bracket include of a project header" src/admincommand/AdminFields.cpp \
        '<common/Logging.h> is a header of the project' '#  include <common/Logging.h>'
    plant "include by macro" src/monitorcommand/ScanDir.cpp \
        "include of a macro" '#include SOME_HEADER'
    plant "codec including its service" src/admincommand/AdminCommand.cpp \
        "admincommand may not use admin" '#include "distserver/admin/AdminContext.h"'
    plant "operator tool including the admin service" tools/distctl/Distctl.cpp \
        "distctl may not use admin" '#include "distserver/admin/AdminCommandHandler.h"'
    plant "tool including the upload library" tools/distcid/main.cpp \
        "distcid may not use upload" '#include "distserver/upload/P2PSession.h"'
    plant "updwatch including the application" updwatch/StopEvent.cpp \
        "updwatch may not use app" '#include "distserver/app/DistServerApp.h"'
    plant "fetchlib including updwatch" fetchlib/FetchTask.cpp \
        "fetchlib may not use updwatch" '#include "updwatch/StopEvent.h"'
    plant "setupkit including the admin port" setupkit/ServiceSetup.cpp \
        "setupkit may not use admin" '#include "distserver/admin/AdminContext.h"'
    plant "test helper reached relatively" tests/distserver/upload/P2PSessionTest.cpp \
        "is relative" '#include "../../support/UploadTestContext.h"'
    plant "code in no layer" src/newlib/Thing.cpp "belongs to no layer" '// nothing yet'
else
    plant_edit "layers that use each other" cmake/TarnLayers.cmake "the table has a cycle" \
        's/^tarn_layer(catalogue DIRS src\/distserver\/catalogue TARGETS catalogue USES /&upload /'
    plant "upward link" src/distserver/catalogue/CMakeLists.txt \
        "catalogue (layer catalogue) links upload" 'target_link_libraries(catalogue PUBLIC upload)'
    plant "sibling link" src/distserver/admin/CMakeLists.txt \
        "admin (layer admin) links hub (layer hub)" 'target_link_libraries(admin PUBLIC hub)'
    plant "tool linking the application" tools/distcid/CMakeLists.txt \
        "distcid (layer distcid) links app (layer app)" 'target_link_libraries(distcid PRIVATE app)'
    plant "target in no layer" src/common/CMakeLists.txt \
        "target common_extra is in no layer" 'add_library(common_extra INTERFACE)'
fi

[ $failures -eq 0 ]
