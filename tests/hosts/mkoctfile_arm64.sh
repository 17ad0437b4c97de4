#!/bin/sh
# Stands in for mkoctfile --mex of an Octave on arm64 Linux, as the package's
# src/Makefile calls it: compiles the sources with Debian's cross compiler,
# the flags of the CXXFLAGS environment variable (which mkoctfile takes in
# place of its own) and this machine's Octave headers, into one shared
# object; Octave's own symbols stay for the loader.
# Usage: mkoctfile_arm64.sh --mex [-DNAME[=VALUE]] [-IDIR] SOURCE... -o OUT
set -eu
include=$(mkoctfile -p OCTINCLUDEDIR)
options="" sources="" out=""
while [ $# -gt 0 ]; do
    case $1 in
    --mex) ;;
    -o) out=$2; shift ;;
    -D* | -I*) options="$options $1" ;;
    -*) echo "mkoctfile_arm64.sh: unknown option $1" >&2; exit 2 ;;
    *) sources="$sources $1" ;;
    esac
    shift
done
[ -n "$out" ] && [ -n "$sources" ] || { echo "mkoctfile_arm64.sh: no sources or no -o" >&2; exit 2; }
# shellcheck disable=SC2086 # the lists split into words
aarch64-linux-gnu-g++ -shared -fPIC ${CXXFLAGS:-} -I"$include/.." -I"$include" $options $sources -o "$out"
