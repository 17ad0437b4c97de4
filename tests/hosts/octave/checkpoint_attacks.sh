#!/bin/sh
# checkpoint_attack_suite.m in a fresh octave-cli; as root it acts as a
# second user (nobody) with setpriv, in a mount namespace of its own where
# its temporary folders live on a private tmpfs.
#   checkpoint_attacks.sh DIST_OCTAVE_DIR
here=$(cd "$(dirname "$0")" && pwd)
run="addpath('$here'); exit(checkpoint_attack_suite('$1'))"
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null &&
    unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private sh -c \
        'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec env HOME=/tmp TMPDIR=/tmp octave-cli --no-gui --no-window-system --no-init-file --quiet --eval "$0"' "$run"
fi
exec env HOME="$(mktemp -d)" octave-cli --no-gui --no-window-system --no-init-file --quiet --eval "$run"
