#!/bin/sh
# The builds a user sees print nothing of the compiler: pkg install of the
# Octave package and mexdist_build from the source tree, each in a fresh
# octave-cli with a fresh HOME; a note or warning of the compiler fails it.
#   quiet_builds.sh PACKAGE_TARBALL SOURCE_DIR
set -u
package=$1 source=$2
work=$(mktemp -d /tmp/mexdist-quiet.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

# build NAME CODE: runs CODE, its whole output in $work/NAME.out.
build() {
    mkdir "$work/$1-home"
    (cd "$work" && HOME="$work/$1-home" octave-cli --no-gui --no-window-system --no-init-file \
        --no-history --quiet --eval "crash_dumps_octave_core(false); $2") >"$work/$1.out" 2>&1
    status=$?
    if [ $status -ne 0 ] || grep -Eq '(note|warning):' "$work/$1.out"; then
        echo "FAIL $1: exit status $status, output:"
        cat "$work/$1.out"
        failures=$((failures + 1))
    else
        echo "$1: quiet"
    fi
}

# Into a prefix of its own, as root would install for every user.
prefix=$work/prefix
mkdir "$prefix"
build pkg_install "pkg('prefix', '$prefix', '$prefix'); pkg('local_list', '$prefix/octave_packages'); \
    pkg('global_list', '$prefix/global_packages'); pkg('install', '-local', '$package')"
build mexdist_build "addpath('$source/matlab'); mexdist_build('$work/modules')"
exit $((failures != 0))
