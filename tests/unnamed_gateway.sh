#!/bin/sh
# Every build refuses a gateway that the manifest does not name: in a scratch
# copy of the tree, graph/ gets a second file defining mexFunction, and each
# build must stop, naming that file, before it compiles anything.
# Usage: unnamed_gateway.sh SOURCE_DIR
set -eu
source=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree
mkdir -p "$tree"
git -C "$source" ls-files -co --exclude-standard | (cd "$source" && tar -cf - -T -) | tar -xf - -C "$tree"
cat >"$tree/graph/second_gateway.cpp" <<'EOF'
#include "mex_api.h"
MEXDIST_ENTRY_API void mexFunction(int, mxArray*[], int, const mxArray*[]) {}
EOF
expected="graph/second_gateway.cpp defines mexFunction but is no module's gateway"

status=0
refuses() { # refuses NAME COMMAND...: the command fails and says why
    name=$1
    shift
    if "$@" >"$scratch/$name.log" 2>&1; then
        echo "$name: built with an unnamed gateway" >&2
        status=1
    elif ! tr '\n' ' ' <"$scratch/$name.log" | grep -q "$expected"; then
        echo "$name: failed without naming the gateway:" >&2
        tail -n 5 "$scratch/$name.log" >&2
        status=1
    else
        echo "$name: refused"
    fi
}

refuses cmake cmake -S "$tree" -B "$scratch/build"
refuses ship cmake -S "$tree/ship" -B "$scratch/build-ship" -DMEXDIST_DIST_DIR="$scratch/dist"
refuses release sh "$tree/ship/release.sh" "$scratch/dist" "$scratch/release"

# The Octave package's source folder, laid out as the release lays it out.
package=$scratch/package/src
mkdir -p "$package/host"
cp "$tree/MODULES" "$tree/tools/modules.sh" "$tree/ship/octave/Makefile" "$package/"
cp "$tree/host/mex_api.h" "$package/host/"
for folder in $(sh "$tree/tools/modules.sh" "$tree/MODULES" folders); do
    mkdir -p "$package/$folder"
    cp "$tree/$folder"* "$package/$folder"
done
refuses octave_package make -C "$package" MKOCTFILE=false

if command -v octave-cli >/dev/null 2>&1; then
    refuses mexdist_build octave-cli --no-gui --no-window-system --no-init-file --quiet --no-history \
        --eval "addpath('$tree/matlab'); mexdist_build('$scratch/octave')"
else
    echo "mexdist_build: not tried, as octave-cli is not installed"
fi
exit $status
