#!/bin/sh
# The drivers' checkpoint folders (checkpoint_suite.m). As root the suite
# runs in a mount namespace of its own, where it mounts a read-only and a
# small file system for the disk cases; they vanish with it.
#   checkpoints.sh DIST_OCTAVE_DIR
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private octave-cli --no-gui --no-window-system --no-init-file --quiet \
        --eval "addpath('$here'); exit(checkpoint_suite('$1', true))"
fi
exec octave-cli --no-gui --no-window-system --no-init-file --quiet \
    --eval "addpath('$here'); exit(checkpoint_suite('$1', false))"
