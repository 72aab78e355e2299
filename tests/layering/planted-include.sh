#!/usr/bin/env bash
# Compiles one include line with a library's own include directories: a header of a layer the
# library may use must compile; a planted include of a header of a layer it may not use must
# fail, and fail because that header is not there for the compiler to find.
#   planted-include.sh <compiler> <allowed header> <planted header> <include directories...>
set -uo pipefail
compiler=$1
allowed=$2
planted=$3
shift 3
flags=()
for dir in "$@"; do
    flags+=("-I$dir")
done

compile() {
    printf '#include "%s"\n' "$1" | "$compiler" -std=c++17 -fsyntax-only "${flags[@]}" -x c++ - 2>&1
}

if ! out=$(compile "$allowed"); then
    echo "FAIL: $allowed does not compile with the library's include directories:"
    echo "$out"
    exit 1
fi
if out=$(compile "$planted"); then
    echo "FAIL: the planted include of $planted compiled"
    exit 1
fi
if [[ "$out" != *"$planted: No such file"* ]]; then
    echo "FAIL: the planted include of $planted failed for another reason:"
    echo "$out"
    exit 1
fi
echo "ok: $allowed compiles, $planted is out of reach"
