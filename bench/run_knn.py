#!/usr/bin/python3
"""The neighbour-graph section of make bench.

knnGraph (the engine's search, through Octave) against its peers on the same
points, in the same run, each on one core (pinned with taskset, the BLAS and
OpenMP of the peers on one thread) and on every core this process may use:
nanoflann's k-d tree (bench/nanoflann_peer.cpp, its queries split over the
threads) and SciPy's cKDTree in 3-D at n = 10^5 and 10^6; FAISS's exact
IndexFlatL2 (bench/faiss_peer.py, float32 on OpenBLAS) at d = 50 (uniform,
n = 20000) and d = 784 (Fashion-MNIST's 60,000 training images as pixels in
[0, 1]); whole-job knnGraph against one engine call over all points; the
pipeline from points to E2 (n = 10^6, d = 3, k = 10, knnGraph then
tamsellConn from 64 sources), with the former search and with today's.
Before its times count, knnGraph's lists must equal nanoflann's and SciPy's
in 3-D, and on a sample of points its lists and lengths must be the
formula's bit for bit (the formula summed in coordinate order); FAISS, in
float32, is shown with the share of its lists that equal ours. A markdown
table goes to standard output.
"""

import argparse
import gzip
import os
import struct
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


OPENBLAS_DIR = "/usr/lib/x86_64-linux-gnu/openblas-pthread"
FASHION = "/usr/share/datasets/fashion-mnist/train-images-idx3-ubyte.gz"


def fashion_pixels():
    """The 60,000 Fashion-MNIST training images as rows of 784 pixels in [0, 1]."""
    with gzip.open(FASHION, "rb") as f:
        data = f.read()
    count, rows, cols = struct.unpack(">III", data[4:16])
    pixels = np.frombuffer(data, dtype=np.uint8, offset=16).reshape(count, rows * cols)
    return pixels.astype(np.float64) / 255


def peer(command, cpu=None, env=None):
    """Runs a peer program; returns its seconds."""
    if cpu is not None:
        command = ["taskset", "-c", str(cpu)] + command
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{done.stdout}{done.stderr}")
    return float(done.stdout.split("seconds=")[1].split()[0])


def faiss_seconds(args, points, d, n, threads, runs, out, cpu=None):
    env = dict(os.environ)
    # FAISS on Debian's OpenBLAS (libopenblas0-pthread), for this process
    # only: the machine's default BLAS is the reference one.
    if os.path.isdir(OPENBLAS_DIR):
        env["LD_LIBRARY_PATH"] = OPENBLAS_DIR
    return peer(["/usr/bin/python3", os.path.join(args.bench, "faiss_peer.py"), points, str(d),
                 str(n), str(K), str(threads), str(runs), out], cpu, env)


def formula_check(P, NN, D2, sample):
    """Bit for bit against the formula, summed in coordinate order, for the
    points of sample: the number of entries that differ."""
    wrong = 0
    for u in sample:
        diff = P - P[u]
        d2 = np.zeros(len(P))
        for i in range(P.shape[1]):
            d2 += diff[:, i] * diff[:, i]
        d2[u] = np.inf
        order = np.lexsort((np.arange(len(P)), d2))[:K]
        wrong += int(np.count_nonzero(NN[u] != order + 1))
        wrong += int(np.count_nonzero(D2[u].view(np.uint64) != d2[order].view(np.uint64)))
    return wrong


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dist", default=os.path.join(here, "..", "dist", "octave"))
    parser.add_argument("--reference", default=os.path.join(here, "..", "tests", "hosts", "octave"))
    parser.add_argument("--nanoflann", default=os.path.join(here, "..", "build", "bench",
                                                            "nanoflann_peer"))
    parser.add_argument("--cpu", type=int, default=None, help="the processor of the one-core runs")
    parser.add_argument("--parts", default="tree,high,pipeline",
                        help="which of tree (3-D), high (d = 50, 784), pipeline to run")
    args = parser.parse_args()
    args.bench = here
    args.dist, args.reference = os.path.abspath(args.dist), os.path.abspath(args.reference)
    parts = args.parts.split(",")
    allowed = sorted(os.sched_getaffinity(0))
    cores = len(allowed)
    cpu = args.cpu if args.cpu is not None else allowed[-1]
    loads = [subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()]
    tree_rows, high_rows, whole_rows = [], [], []
    with tempfile.TemporaryDirectory() as work:
        points = os.path.join(work, "points.bin")
        neighbours = os.path.join(work, "nn.bin")
        peer_out = os.path.join(work, "peer.bin")
        cases = []
        if "tree" in parts:
            cases += [("uniform", 3, 100000, 3), ("uniform", 3, 1000000, 1)]
        if "high" in parts:
            cases += [("uniform", 50, 20000, 1), ("Fashion-MNIST", 784, 60000, 1)]
        for name, d, n, runs in cases:
            P = fashion_pixels() if name == "Fashion-MNIST" else \
                np.random.default_rng(d * n).random((n, d))
            P.tofile(points)  # row-major n-by-d: column-major d-by-n
            where = f"{name} d = {d}, n = {n}"
            # Ours and the peer alternate, `rounds` times, the best of each
            # counting, so that both see the same changes of the machine's load.
            rounds = 1 if d == 3 else 2
            one = every = peerOne = peerEvery = float("inf")
            for _ in range(rounds):
                progress(f"{where}: knnGraph and its peer, one core")
                one = min(one, octave(args, "graph", points, d, n, runs, cpu, neighbours)["knn"])
                NN = np.fromfile(neighbours, dtype=np.int32).reshape(n, K)
                if d == 3:
                    peerOne = min(peerOne, peer([args.nanoflann, points, str(d), str(n), str(K),
                                                 "1", str(runs), peer_out], cpu))
                else:
                    peerOne = min(peerOne, faiss_seconds(args, points, d, n, 1, runs, peer_out, cpu))
                progress(f"{where}: knnGraph and its peer, {cores} cores")
                every = min(every, octave(args, "graph", points, d, n, 3 if d == 3 else 1)["knn"])
                if d == 3:
                    peerEvery = min(peerEvery, peer([args.nanoflann, points, str(d), str(n),
                                                     str(K), str(cores), "3", peer_out]))
                else:
                    peerEvery = min(peerEvery, faiss_seconds(args, points, d, n, cores, runs,
                                                             peer_out))
            if d == 3:
                if np.count_nonzero(NN != np.fromfile(peer_out, dtype=np.int32).reshape(n, K)):
                    raise RuntimeError(f"{where}: knnGraph's neighbours differ from nanoflann's")
                progress(f"{where}: SciPy, one core")
                os.sched_setaffinity(0, {cpu})
                scipy, (_, index) = scipy_seconds(P, runs)
                os.sched_setaffinity(0, allowed)
                if np.count_nonzero(NN != index[:, 1:] + 1):
                    raise RuntimeError(f"{where}: knnGraph's neighbours differ from SciPy's")
                tree_rows.append((d, n, one, every, peerOne, peerEvery, scipy))
            else:
                found = np.fromfile(peer_out, dtype=np.int32).reshape(n, K)
                agree = float(np.mean(np.sort(found, axis=1) == np.sort(NN, axis=1)))
                high_rows.append((name, d, n, one, every, peerOne, peerEvery, agree))
            # The lists of knnGraph, bit for bit the formula's on a sample.
            sample = np.random.default_rng(n).choice(n, 100 if d <= 50 else 30, replace=False)
            D2 = np.fromfile(neighbours + ".d2", dtype=np.float64).reshape(n, K)
            wrong = formula_check(P, NN, D2, sample)
            if wrong:
                raise RuntimeError(f"{where}: {wrong} entries of knnGraph differ from the formula")
            if n in (60000, 1000000):
                progress(f"{where}: one engine call over all points, {cores} cores")
                whole = octave(args, "whole", points, d, n, 3 if d == 3 else 2)
                whole_rows.append((where, whole["knn"], whole["call"]))
        if "pipeline" in parts:
            progress("pipeline: points to E2")
            P = np.random.default_rng(7).random((PIPELINE_N, PIPELINE_D))
            P.tofile(points)
            before = octave(args, "pipeline-reference", points, PIPELINE_D, PIPELINE_N, 1, cpu)
            after = octave(args, "pipeline", points, PIPELINE_D, PIPELINE_N, 1, cpu)
            afterEvery = octave(args, "pipeline", points, PIPELINE_D, PIPELINE_N, 1)

    loads.append(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    print(f"\nNeighbour graphs, k = {K} (one core: processor {cpu}; {cores} cores)")
    print(f"load at the start: {loads[0]}\nload at the end:   {loads[1]}\n")
    if tree_rows:
        print(f"| points | knnGraph, 1 core | nanoflann, 1 core | nanoflann / knnGraph "
              f"| knnGraph, {cores} cores | nanoflann, {cores} cores | nanoflann / knnGraph "
              f"| SciPy cKDTree, 1 core |")
        print("|---|---|---|---|---|---|---|---|")
        for d, n, one, every, flann, flannEvery, scipy in tree_rows:
            print(f"| {n} uniform in {d}-D | {one:.3f} s | {flann:.3f} s | {flann / one:.2f} "
                  f"| {every:.3f} s | {flannEvery:.3f} s | {flannEvery / every:.2f} "
                  f"| {scipy:.3f} s |")
        print()
    if high_rows:
        print(f"| points | knnGraph, 1 core | FAISS, 1 core | FAISS / knnGraph "
              f"| knnGraph, {cores} cores | FAISS, {cores} cores | FAISS / knnGraph "
              f"| FAISS's lists = ours |")
        print("|---|---|---|---|---|---|---|---|")
        for name, d, n, one, every, faiss1, faissEvery, agree in high_rows:
            print(f"| {n} {name} in {d}-D | {one:.2f} s | {faiss1:.2f} s | {faiss1 / one:.2f} "
                  f"| {every:.2f} s | {faissEvery:.2f} s | {faissEvery / every:.2f} "
                  f"| {100 * agree:.2f} % |")
        print()
    if whole_rows:
        print(f"| job, {cores} cores, interleaved | knnGraph (pieces) | one engine call "
              f"| call / knnGraph (target >= 0.95) |")
        print("|---|---|---|---|")
        for where, every, engine in whole_rows:
            print(f"| {where} | {every:.3f} s | {engine:.3f} s | {engine / every:.2f} |")
        print()
    if "pipeline" in parts:
        print(f"Points to E2 (n = {PIPELINE_N}, d = {PIPELINE_D}, k = {K}, 64 sources, rho = 2):\n")
        print("| | knnGraph | tamsellConn | total |")
        print("|---|---|---|---|")
        for name, figures in [("former search, 1 core", before), ("knnGraph, 1 core", after),
                              (f"knnGraph on {cores} cores", afterEvery)]:
            total = figures["knn"] + figures["tamsellConn"]
            print(f"| {name} | {figures['knn']:.2f} s | {figures['tamsellConn']:.2f} s "
                  f"| {total:.2f} s |")


if __name__ == "__main__":
    main()
