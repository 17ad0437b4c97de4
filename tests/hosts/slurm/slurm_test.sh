#!/bin/sh
# The drivers' Slurm engine against a real Slurm started here
# (slurm_cluster.sh: munged, slurmctld, two slurmd nodes) and stopped on any
# exit; the suite's job folders lie in the same temporary folder.
#   slurm_test.sh DIST_OCTAVE_DIR [PART]   (PART: only the suite's parts so named)
# Without root (slurmd runs each task as its user) it is skipped (77).
set -u
if [ "$(id -u)" != 0 ]; then
    echo "slurm test: needs root to start slurmd; skipped"
    exit 77
fi
dist=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/mexdist-slurm.XXXXXX)
cluster=$work/cluster
trap '"$here/slurm_cluster.sh" stop "$cluster"; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
mkdir -m 0700 "$work/jobs"
"$here/slurm_cluster.sh" start "$cluster" 4 || { echo "FAIL the test cluster did not start"; exit 1; }
SLURM_CONF=$cluster/slurm.conf octave-cli --no-gui --no-window-system --no-init-file --quiet \
    --eval "addpath('$here', '$here/../octave'); exit(slurm_suite('$dist', '$cluster', '$work/jobs'${2:+, '$2'}))"
