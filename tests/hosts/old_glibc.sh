#!/bin/sh
# Loads the shipped Linux module files on Debian 11 (glibc 2.31) through the
# project's own loading host, and compares every output of the shared cases
# with the results computed on this Debian 12 machine, bit for bit; the same
# run on this machine comes first. The Debian 11 root is made once with
# debootstrap and kept in ROOT; the runner and the host's libraries are built
# in it with Debian 11's compiler, while the module files are the ones built
# here. Needs root (debootstrap, chroot, mount).
# Usage: old_glibc.sh ROOT CASES DIST_DIR RUNNER [MIRROR]
set -eu
root=$1 cases=$2 dist=$3 runner=$4
mirror=${5:-http://deb.debian.org/debian}
source=$(cd "$(dirname "$0")/../.." && pwd)
modules=$(sh "$source/tools/modules.sh" "$source/MODULES" list glnxa64)

if [ ! -f "$root/.mexdist-root-complete" ]; then
    rm -rf "$root"
    mkdir -p "$root"
    echo "old glibc: debootstrap bullseye from $mirror into $root"
    debootstrap --variant=minbase --include=g++,cmake,make bullseye "$root" "$mirror" \
        >"$root.debootstrap.log" 2>&1 || { tail -n 20 "$root.debootstrap.log"; exit 1; }
    touch "$root/.mexdist-root-complete"
fi

mounted=""
cleanup() {
    for point in $mounted; do
        umount "$point" || umount -l "$point"
    done
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
for point in proc dev; do
    if ! mountpoint -q "$root/$point"; then
        case $point in
        proc) mount -t proc proc "$root/proc" ;;
        dev) mount --bind /dev "$root/dev" ;;
        esac
        mounted="$root/$point $mounted"
    fi
done

# The sources of the loading host and the files under test, copied in.
work=$root/mexdist
rm -rf "$work"
mkdir -p "$work/src/tests" "$work/files"
cp -r "$source/ship" "$source/host" "$source/cmake" "$source/MODULES" "$work/src/"
for folder in $(sh "$source/tools/modules.sh" "$source/MODULES" folders); do
    mkdir -p "$work/src/$folder"
    cp -r "$source/$folder". "$work/src/$folder"
done
cp -r "$source/tests/hosts" "$work/src/tests/"
cp "$cases" "$work/files/cases.bin"
for module in $modules; do
    cp "$dist/glnxa64/$module.mexa64" "$work/files/"
done

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

if ! in_root sh -c 'cmake -S /mexdist/src/ship -B /mexdist/build -DMEXDIST_DIST_DIR=/mexdist/unused &&
                     cmake --build /mexdist/build --target runner -j 4' >"$work/build.log" 2>&1; then
    tail -n 30 "$work/build.log"
    exit 1
fi

status=0
here=$(ldd --version | head -n 1)
there=$(in_root ldd --version | head -n 1)
for module in $modules; do
    echo "Debian 12 ($here): $("$runner" "$cases" "$dist/glnxa64/$module.mexa64" $module mexFunction 2>&1)" ||
        status=1
    if ! result=$(in_root /mexdist/build/host/runner /mexdist/files/cases.bin \
        "/mexdist/files/$module.mexa64" $module mexFunction 2>&1); then
        status=1
    fi
    echo "Debian 11 ($there): $result"
done
[ $status -eq 0 ] && echo "old glibc: every output as on Debian 12, bit for bit" ||
    echo "old glibc: FAILED"
exit $status
