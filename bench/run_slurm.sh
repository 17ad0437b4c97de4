#!/bin/sh
# The Slurm timing of bench/run_slurm.m on a test cluster of this machine
# (tests/hosts/slurm/slurm_cluster.sh: two nodes of 4 CPUs), stopped at the end.
#   run_slurm.sh DIST_OCTAVE_DIR [IMAGES_B]
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/mexdist-bench-slurm.XXXXXX)
trap '"$here/../tests/hosts/slurm/slurm_cluster.sh" stop "$work/cluster"; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
"$here/../tests/hosts/slurm/slurm_cluster.sh" start "$work/cluster" 4 || exit 1
SLURM_CONF=$work/cluster/slurm.conf octave-cli --no-gui --no-window-system --no-init-file --quiet \
    --eval "crash_dumps_octave_core(false); addpath('$here'); run_slurm('$1', '$work', ${2:-400})"
