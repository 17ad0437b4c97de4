#!/bin/sh
# Builds the Octave package's sources the way pkg install does on arm64
# Linux: its src/Makefile, with mkoctfile_arm64.sh as MKOCTFILE. Fails unless
# that build takes every flag it is given (no x86 option reaches the arm64
# compiler), gives the three modules as arm64 shared objects that export
# mexFunction, with no fused multiply-add in them, and the distortion
# kernel's NEON lanes in brevane5.
# Usage: octave_package_arm64.sh PACKAGE_TARBALL
set -eu
package=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

(cd "$work" && tar xzf "$package")
folder=$(find "$work" -mindepth 1 -maxdepth 1 -type d)
if ! make -C "$folder/src" MKOCTFILE="$here/mkoctfile_arm64.sh" >"$work/build.log" 2>&1; then
    tail -n 30 "$work/build.log"
    exit 1
fi
for module in tamsellConn brevane5 brevane; do
    file=$folder/inst/$module.mex
    [ -f "$file" ] || { fail "$module: not built"; continue; }
    readelf -h "$file" | grep -q 'Machine:.*AArch64' || fail "$module: not an arm64 file"
    aarch64-linux-gnu-nm -D --defined-only "$file" | grep -qw mexFunction ||
        fail "$module: exports no mexFunction"
    code=$(aarch64-linux-gnu-objdump -d --no-show-raw-insn "$file")
    fused=$(printf '%s\n' "$code" | grep -cE '\s(fn?m(add|sub)|fml[as])\s' || true)
    [ "$fused" -eq 0 ] || fail "$module: $fused fused multiply-adds"
    if [ $module = brevane5 ]; then
        printf '%s\n' "$code" | grep -qE '\sfsub\s+v[0-9]+\.2d' || fail "$module: no NEON lanes"
    fi
done
[ $failures -eq 0 ] && echo "octave package: the three modules built for arm64, contraction off"
exit $failures
