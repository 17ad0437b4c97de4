#!/bin/sh
# Runs Windows console programs under Wine in a prefix of the build's own.
#   wine.sh PREFIX setup          create the prefix once
#   wine.sh PREFIX run PROGRAM... run a program in it
# No display is needed; Mono and Gecko are not installed; Wine says nothing.
set -eu
WINEPREFIX=$1
command=$2
shift 2
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
case $command in
setup)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        wineboot -i >/dev/null 2>&1
        wineserver -w
    fi
    ;;
run)
    exec wine "$@"
    ;;
*)
    echo "usage: wine.sh PREFIX setup|run PROGRAM..." >&2
    exit 2
    ;;
esac
