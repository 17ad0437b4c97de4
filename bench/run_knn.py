#!/usr/bin/python3
"""The neighbour-graph section of make bench.

knnGraph (the engine's search) against SciPy's cKDTree(P).query(P, k + 1) on
the same uniform random points, in the same run: on one core (this process
and the Octave children pinned to one processor) at d = 3 for n = 10^5 and
10^6, and at d = 50 for n = 20000 beside the former Octave search; on every
core this process may use; and the pipeline from points to E2 (n = 10^6,
d = 3, k = 10, knnGraph then tamsellConn from 64 sources) with the former
search and with today's. knnGraph's neighbours are checked against SciPy's
before its times count. A markdown table goes to standard output.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.spatial import cKDTree

K = 10
PIPELINE_N, PIPELINE_D = 1000000, 3


def progress(text):
    print(text, file=sys.stderr, flush=True)


def octave(args, job, points, d, n, runs, cpu=None, neighbours=None):
    """Runs knn_times in a fresh octave-cli (which leaves no octave-workspace in the
    current folder if a signal ends it); returns its key=value figures."""
    call = (f"knn_times('{args.dist}', '{args.reference}', '{job}', '{points}', {d}, {n}, {K}, "
            f"{runs}" + (f", '{neighbours}'" if neighbours else "") + ")")
    command = ["octave-cli", "--no-history", "--no-init-file", "--quiet", "--eval",
               f"crash_dumps_octave_core(false); addpath('{args.bench}'); {call}"]
    if cpu is not None:
        command = ["taskset", "-c", str(cpu)] + command
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{done.stdout}{done.stderr}")
    return {key: float(value) for key, value in
            (line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)}


def scipy_seconds(P, runs):
    best, found = float("inf"), None
    for _ in range(runs):
        start = time.perf_counter()
        found = cKDTree(P).query(P, K + 1)
        best = min(best, time.perf_counter() - start)
    return best, found


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dist", default=os.path.join(here, "..", "dist", "octave"))
    parser.add_argument("--reference", default=os.path.join(here, "..", "tests", "hosts", "octave"))
    parser.add_argument("--cpu", type=int, default=None, help="the processor of the one-core runs")
    args = parser.parse_args()
    args.bench = here
    args.dist, args.reference = os.path.abspath(args.dist), os.path.abspath(args.reference)
    allowed = sorted(os.sched_getaffinity(0))
    cpu = args.cpu if args.cpu is not None else allowed[-1]
    rows = []
    with tempfile.TemporaryDirectory() as work:
        points = os.path.join(work, "points.bin")
        neighbours = os.path.join(work, "nn.bin")
        # d, n, runs, with the former search
        for d, n, runs, former in [(3, 100000, 3, False), (3, 1000000, 1, False),
                                   (50, 20000, 1, True)]:
            P = np.random.default_rng(d * n).random((n, d))
            P.tofile(points)  # row-major n-by-d: column-major d-by-n
            progress(f"d = {d}, n = {n}: SciPy, one core")
            os.sched_setaffinity(0, {cpu})
            scipy, (_, index) = scipy_seconds(P, runs)
            os.sched_setaffinity(0, allowed)
            progress(f"d = {d}, n = {n}: knnGraph, one core")
            one = octave(args, "graph", points, d, n, runs, cpu, neighbours)["knn"]
            NN = np.fromfile(neighbours, dtype=np.int32).reshape(n, K)
            wrong = int(np.count_nonzero(NN != index[:, 1:] + 1))
            if wrong:
                raise RuntimeError(f"d = {d}, n = {n}: {wrong} neighbours differ from SciPy's")
            progress(f"d = {d}, n = {n}: knnGraph, {len(allowed)} cores")
            every = octave(args, "graph", points, d, n, 3)["knn"]
            old = None
            if former:
                progress(f"d = {d}, n = {n}: the former search, one core")
                old = octave(args, "reference", points, d, n, 1, cpu)["knn"]
            rows.append((d, n, one, scipy, every, old))
        progress("pipeline: points to E2")
        P = np.random.default_rng(7).random((PIPELINE_N, PIPELINE_D))
        P.tofile(points)
        before = octave(args, "pipeline-reference", points, PIPELINE_D, PIPELINE_N, 1, cpu)
        after = octave(args, "pipeline", points, PIPELINE_D, PIPELINE_N, 1, cpu)
        afterEvery = octave(args, "pipeline", points, PIPELINE_D, PIPELINE_N, 1)

    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    cores = len(allowed)
    print(f"\nNeighbour graphs, k = {K} (one core: processor {cpu}; {cores} cores; uptime: {load})\n")
    print("| points | knnGraph, 1 core | SciPy cKDTree, 1 core | SciPy / knnGraph "
          f"| former search, 1 core | knnGraph, {cores} cores | speed-up | per core |")
    print("|---|---|---|---|---|---|---|---|")
    for d, n, one, scipy, every, old in rows:
        former = f"{old:.2f} s ({old / one:.0f}x)" if old else "-"
        print(f"| {n} in {d}-D | {one:.3f} s | {scipy:.3f} s | {scipy / one:.2f} | {former} "
              f"| {every:.3f} s | {one / every:.2f} | {one / every / cores:.2f} P |")
    print(f"\nPoints to E2 (n = {PIPELINE_N}, d = {PIPELINE_D}, k = {K}, 64 sources, rho = 2):\n")
    print("| | knnGraph | tamsellConn | total |")
    print("|---|---|---|---|")
    for name, figures in [("former search, 1 core", before), ("knnGraph, 1 core", after),
                          (f"knnGraph on {cores} cores", afterEvery)]:
        total = figures["knn"] + figures["tamsellConn"]
        print(f"| {name} | {figures['knn']:.2f} s | {figures['tamsellConn']:.2f} s | {total:.2f} s |")


if __name__ == "__main__":
    main()
