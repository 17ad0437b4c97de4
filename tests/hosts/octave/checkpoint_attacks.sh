#!/bin/sh
# checkpoint_attack_suite.m in a fresh octave-cli; as root it acts as a
# second user (nobody) with setpriv, in a mount namespace of its own where
# its temporary folders live on a private tmpfs. The tmpfs goes on a folder
# of its own, not over /tmp, which may hold the sources and the modules.
#   checkpoint_attacks.sh DIST_OCTAVE_DIR
here=$(cd "$(dirname "$0")" && pwd)
run="addpath('$here'); exit(checkpoint_attack_suite('$1'))"
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null &&
    unshare --mount --propagation private true 2>/dev/null; then
    shared=$(mktemp -d)
    chmod 755 "$shared"
    unshare --mount --propagation private sh -c \
        'mount -t tmpfs -o mode=1777 tmpfs "$1" && exec env HOME="$1" TMPDIR="$1" octave-cli --no-gui --no-window-system --no-init-file --quiet --eval "$0"' "$run" "$shared"
    status=$?
    rmdir "$shared"
    exit $status
fi
exec env HOME="$(mktemp -d)" octave-cli --no-gui --no-window-system --no-init-file --quiet --eval "$run"
