#!/usr/bin/env bash
# Fails when a file of the project includes a header its layer may not use, or includes a
# header of the project in a form that hides where it comes from. The layers, the directories
# they own and their allowed edges are the table in cmake/TarnLayers.cmake, which the configure
# step checks against every target's link dependencies.
#
# A header of the project is written as a quoted path from one of the include roots (src/,
# tools/, tests/ or the source root): "common/Logging.h", never <common/Logging.h>, never
# relative to the including file ("Logging.h", "../common/Logging.h"); only a test directory may
# include a helper header of its own by its bare name. Every file with code must belong to a
# layer.
#
# Usage: check-includes.sh [source root]  (default: the tree this script is in)
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 2

table=cmake/TarnLayers.cmake
roots=(src tools tests .)

declare -A uses=()
dirs_of=()  # "dir layer" pairs, longest dir first
while IFS= read -r entry; do
    # tarn_layer(<layer> DIRS ... TARGETS ... USES ...)
    read -r -a words <<<"${entry//[()]/ }"
    layer=${words[1]}
    uses[$layer]=""
    section=""
    for word in "${words[@]:2}"; do
        case "$word" in
            DIRS | TARGETS | USES) section=$word ;;
            *)
                case "$section" in
                    DIRS) dirs_of+=("${#word} $word $layer") ;;
                    USES) uses[$layer]+=" $word" ;;
                esac
                ;;
        esac
    done
done < <(awk '/^tarn_layer\(/ { e = $0; while (e !~ /\)/ && (getline l) > 0) e = e " " l; print e }' \
    "$table")
if [ ${#uses[@]} -eq 0 ]; then
    echo "no layers found in $table" >&2
    exit 2
fi
mapfile -t dirs_of < <(printf '%s\n' "${dirs_of[@]}" | sort -rn | cut -d' ' -f2-)

# REPLY: the layer owning a path from the source root; empty when none does.
layer_of() {
    local pair dir
    REPLY=""
    for pair in "${dirs_of[@]}"; do
        dir=${pair% *}
        if [ "$1" = "$dir" ] || [[ "$1" == "$dir"/* ]]; then
            REPLY=${pair#* }
            return
        fi
    done
}

# Every layer `$1` may use: itself and what its uses reach.
declare -A reach_of=()
reach() {
    local start=$1 seen=" $1 " todo=("$1") current used
    while [ ${#todo[@]} -gt 0 ]; do
        current=${todo[0]}
        todo=("${todo[@]:1}")
        for used in ${uses[$current]-}; do
            if [[ "$seen" != *" $used "* ]]; then
                seen+="$used "
                todo+=("$used")
            fi
        done
    done
    reach_of[$start]=$seen
}

# REPLY: the file an include path names from one of the roots, relative to the source root.
resolve() {
    local root
    REPLY=""
    for root in "${roots[@]}"; do
        if [ -f "$root/$1" ]; then
            if [ "$root" = . ]; then REPLY=$1; else REPLY=$root/$1; fi
            return
        fi
    done
}

status=0
fail() {
    echo "$1" >&2
    status=1
}

for layer in "${!uses[@]}"; do
    for used in ${uses[$layer]}; do
        [ -n "${uses[$used]+set}" ] || fail "$table: layer $layer uses $used, which is no layer"
    done
    reach "$layer"
done

# Build directories hold generated code: those named build* and any with a CMake cache.
prune=(-name '.*' -o -name 'build*')
while IFS= read -r cache; do
    prune+=(-o -path "${cache%/CMakeCache.txt}")
done < <(find . -mindepth 2 -maxdepth 3 -name CMakeCache.txt)
mapfile -t files < <(find . -mindepth 1 \( "${prune[@]}" \) -prune -o -type f \
    \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \) -print |
    sed 's|^\./||' | sort)
declare -A own_of=()
for file in "${files[@]}"; do
    layer_of "$file"
    if [ -z "$REPLY" ]; then
        fail "$file belongs to no layer: add its directory to $table"
    fi
    own_of[$file]=$REPLY
done

# One line per include: the file, the line number, the opening delimiter and the path.
while IFS=$'\t' read -r file line open path; do
    own=${own_of[$file]}
    [ -n "$own" ] || continue
    where="$file:$line"
    if [ -z "$open" ]; then
        fail "$where: include of a macro; write the header's path"
        continue
    fi
    resolve "$path"
    target=$REPLY
    if [[ "$path" == ./* || "$path" == ../* || "$path" == */../* || "$path" == */./* ]] ||
        { [ -z "$target" ] && [ -f "${file%/*}/$path" ] &&
            ! { [ "$own" = tests ] && [[ "$path" != */* ]]; }; }; then
        fail "$where: \"$path\" is relative to the including file; write it from an include root"
        continue
    fi
    [ -n "$target" ] || continue
    if [ "$open" = "<" ]; then
        fail "$where: <$path> is a header of the project; include it in quotes"
    fi
    layer_of "$target"
    if [ -n "$REPLY" ] && [[ "${reach_of[$own]}" != *" $REPLY "* ]]; then
        fail "$where: includes $path, but $own may not use $REPLY (no edge in $table)"
    fi
done < <(printf '%s\0' "${files[@]}" | xargs -0 awk '
    match($0, /^[ \t]*#[ \t]*include[ \t]*/) {
        rest = substr($0, RLENGTH + 1)
        open = substr(rest, 1, 1)
        if (open == "\"") { closer = "\"" } else if (open == "<") { closer = ">" } else { open = "" }
        path = ""
        if (open != "") {
            rest = substr(rest, 2)
            end = index(rest, closer)
            path = end > 0 ? substr(rest, 1, end - 1) : rest
        }
        printf "%s\t%d\t%s\t%s\n", FILENAME, FNR, open, path
    }')

[ $status -eq 0 ] && echo "include direction: ok"
exit $status
