#!/bin/sh
# The files of the work tree that git neither tracks nor ignores: 'before'
# records them, 'after' fails naming those that appeared since, which the
# run left there (build folders are ignored; the tests work in those and in
# temporary folders).
#   work_tree.sh before|after SOURCE_DIR LIST_FILE
set -eu
mode=$1 source=$2 list=$3
# 'before' never fails, as the tests that follow it would not run.
if ! command -v git >/dev/null 2>&1 || ! git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "$source is not a git work tree: nothing to compare"
    rm -f "$list"
    [ "$mode" = before ] && exit 0
    exit 77
fi
now=$list.now
git -C "$source" ls-files --others --exclude-standard | LC_ALL=C sort >"$now"
case $mode in
before)
    mv "$now" "$list"
    ;;
after)
    if [ ! -f "$list" ]; then
        rm -f "$now"
        echo "no record from before the run"
        exit 77
    fi
    left=$(LC_ALL=C comm -13 "$list" "$now")
    rm -f "$now" "$list"
    if [ -n "$left" ]; then
        echo "the run left files in the work tree that git does not ignore:"
        echo "$left"
        exit 1
    fi
    echo "the run left no file in the work tree"
    ;;
esac
