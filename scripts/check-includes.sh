#!/usr/bin/env bash
# Fails when a library under src/ includes a header of a library above its own.
# Order, lowest first (libraries on one line are siblings):
#   platform < common < split_info, p2pcommand, p2scommand, statcommand < distserver/event
#   < distserver/catalogue < distserver/upload < distserver/hub, admin, monitor < distserver/app
set -uo pipefail
cd "$(dirname "$0")/.."

level_of() {
    case "$1" in
        platform) echo 0 ;;
        common) echo 1 ;;
        split_info | p2pcommand | p2scommand | statcommand) echo 2 ;;
        distserver/event) echo 3 ;;
        distserver/catalogue) echo 4 ;;
        distserver/upload) echo 5 ;;
        distserver/hub | admin | monitor) echo 6 ;;
        distserver/app) echo 7 ;;
        *) echo 99 ;;
    esac
}

# src/distserver/<part>/... belongs to distserver/<part>; src/<module>/... to <module>.
module_of() {
    local path=$1
    case "$path" in
        distserver/*) echo "$path" | cut -d/ -f1-2 ;;
        *) echo "$path" | cut -d/ -f1 ;;
    esac
}

status=0
while IFS= read -r file; do
    rel=${file#src/}
    own=$(module_of "$rel")
    own_level=$(level_of "$own")
    if [ "$own_level" = 99 ]; then
        echo "unknown library for $file: add it to scripts/check-includes.sh" >&2
        status=1
        continue
    fi
    while IFS= read -r inc; do
        [ -f "src/$inc" ] || continue
        target=$(module_of "$inc")
        [ "$target" = "$own" ] && continue
        target_level=$(level_of "$target")
        if [ "$target_level" -gt "$own_level" ]; then
            echo "$file includes $inc: $own may not use $target, which is above it" >&2
            status=1
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) -not -path 'src/distserver/app/programs/*' | sort)

[ $status -eq 0 ] && echo "include direction: ok"
exit $status
