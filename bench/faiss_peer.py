#!/usr/bin/python3
"""The FAISS peer of the neighbour-graph section (bench/run_knn.py).

faiss_peer.py POINTS d n k threads runs OUT: the k nearest other points of
every point by FAISS's exact IndexFlatL2 (float32, as FAISS computes), on
`threads` threads of OpenMP and of the BLAS it calls. Times what a user with
double points does: the conversion to float32, add and search. OUT gets the
neighbours (int32, 1-based, nearest first); prints seconds=BEST.
"""

import os
import sys
import time


def main():
    path, d, n, k, threads, runs, out = sys.argv[1:8]
    d, n, k, threads, runs = int(d), int(n), int(k), int(threads), int(runs)
    # Before numpy and FAISS load their BLAS.
    os.environ["OPENBLAS_NUM_THREADS"] = str(threads)
    import faiss
    import numpy as np

    faiss.omp_set_num_threads(threads)
    X = np.fromfile(path, dtype=np.float64).reshape(n, d)
    best, found = float("inf"), None
    for _ in range(runs):
        start = time.perf_counter()
        Y = X.astype(np.float32)
        index = faiss.IndexFlatL2(d)
        index.add(Y)
        _, found = index.search(Y, k + 1)
        best = min(best, time.perf_counter() - start)
    # Each point's own number out of its k + 1 (the last where duplicates
    # pushed it out).
    own = found == np.arange(n)[:, None]
    own[~own.any(axis=1), k] = True
    others = found[~own].reshape(n, k)
    (others + 1).astype(np.int32).tofile(out)
    print(f"seconds={best:.6f}")


if __name__ == "__main__":
    main()
