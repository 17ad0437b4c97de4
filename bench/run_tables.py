#!/usr/bin/python3
"""The benchmark table of make bench.

Generates every input with numpy (fixed seeds), writes it as raw little-endian
files to a temporary directory and, case by case, first checks the results:
bench_tables runs the module and the plain reference and stops unless they
agree bit for bit, and SciPy's dijkstra is compared with the module's E2.
Only then are the case's figures measured, each implementation on the same
inputs in the same run: bench_tables times the module, the plain reference
and the streaming bound and, in a run of its own, the memory of one module
call; SciPy is timed here. Progress goes to standard error, the table alone
to standard output.
"""

import argparse
import datetime
import math
import os
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra
from scipy.spatial import cKDTree

RULES = {"additive": 0.0, "minimax": math.inf, "exponential": 1.0}
SCIPY_TOLERANCE = 1e-12  # path sums may round differently where paths tie
FLOPS_PER_POSITION = 54  # 18 features: subtract, multiply, add
MAX_RUNS, BUDGET_SECONDS = 9, 5.0  # as bench_tables: best of up to 9 runs within 5 s


class Mismatch(Exception):
    """Results that disagree, or a step that failed: the run stops there."""
    pass


def progress(text):
    print(text, file=sys.stderr, flush=True)


def run_program(program, *arguments):
    """Runs bench_tables and returns its key=value lines as a dict."""
    command = [program] + [str(a) for a in arguments]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise Mismatch(f"{' '.join(command)} failed:\n{done.stderr.strip()}")
    return dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)


def best_seconds(run):
    """Best of up to MAX_RUNS runs, stopping once BUDGET_SECONDS are spent."""
    best, spent, runs = math.inf, 0.0, 0
    while runs < MAX_RUNS and (runs == 0 or spent < BUDGET_SECONDS):
        start = time.perf_counter()
        run()
        seconds = time.perf_counter() - start
        best, spent, runs = min(best, seconds), spent + seconds, runs + 1
    return best


# ---- inputs -----------------------------------------------------------------


def write_column_major(path, matrix, dtype):
    """Writes a numpy matrix in the column-major order of a host matrix."""
    np.ascontiguousarray(matrix.T, dtype=np.dtype(dtype).newbyteorder("<")).tofile(path)


def full_squared_distances(points):
    """D2[j, u]: squared Euclidean distance, accumulated coordinate by coordinate."""
    n = len(points)
    D2 = np.zeros((n, n))
    for c in range(points.shape[1]):
        diff = points[:, c][:, None] - points[:, c][None, :]
        D2 += diff * diff
    return D2


def nearest_neighbours(points, k):
    """Each point's k nearest other points (0-based, n-by-k) and squared distances."""
    _, index = cKDTree(points).query(points, k=k + 1, workers=-1)
    if not np.array_equal(index[:, 0], np.arange(len(points))):
        raise Mismatch("a point's nearest neighbour is not itself: duplicate points")
    neighbours = index[:, 1:]
    ordered = np.sort(neighbours, axis=1)
    if (ordered[:, 1:] == ordered[:, :-1]).any():
        raise Mismatch("a neighbour list holds a node twice")
    diff = points[neighbours] - points[:, None, :]
    return neighbours, (diff * diff).sum(axis=2)


def noisy_curves(rng, n, curves=8, noise=0.01):
    """n points in [0,1]^3 along a few random closed curves, with Gaussian noise,
    in the order they are made: curve after curve, along each."""
    points = []
    for c in range(curves):
        count = n // curves + (1 if c < n % curves else 0)
        t = np.linspace(0.0, 2 * np.pi, count, endpoint=False)[:, None]
        centre = rng.uniform(0.3, 0.7, 3)
        amplitude = rng.uniform(0.1, 0.3, (2, 3))
        frequency = rng.integers(1, 4, (2, 3))
        curve = centre + amplitude[0] * np.sin(frequency[0] * t) + amplitude[1] * np.cos(frequency[1] * t)
        points.append(curve + rng.normal(0.0, noise, curve.shape))
    return np.concatenate(points)


def graph_points(seed, shape, layout):
    """The points of a graph case: uniform in the unit cube, or on noisy curves
    in generator order ("curves") or in a random order ("curves shuffled")."""
    rng = np.random.default_rng(seed)
    if layout == "uniform":
        return rng.random(shape)
    points = noisy_curves(rng, shape[0])
    return points[rng.permutation(len(points))] if layout == "curves shuffled" else points


def grid_lists(side):
    """A side-by-side grid closed into a torus, each node listing its four
    neighbours at squared length 1: every cost a whole number, ties everywhere."""
    x, y = np.meshgrid(np.arange(side), np.arange(side), indexing="ij")
    node = lambda dx, dy: ((x + dx) % side + side * ((y + dy) % side)).ravel()
    u = node(0, 0)
    neighbours = np.empty((side * side, 4), dtype=np.int64)
    for j, (dx, dy) in enumerate(((1, 0), (-1, 0), (0, 1), (0, -1))):
        neighbours[u, j] = node(dx, dy)
    return neighbours, np.ones((side * side, 4))


def spread_sources(n, m):
    """m sources spread evenly over the nodes, 0-based."""
    return np.array([(j * n) // m for j in range(m)], dtype=np.int64)


class GraphInputs:
    """One graph in the files bench_tables reads, and the same graph for SciPy."""

    def __init__(self, directory, points, k, m, lists=None):
        """lists, if given: (neighbours n-by-k 0-based, d2 n-by-k) in place of
        the points' k nearest neighbours."""
        self.directory = directory
        self.n, self.m, self.k = len(points), m, k
        self.sources = spread_sources(self.n, m)
        os.makedirs(directory, exist_ok=True)
        if lists is not None:
            neighbours, d2 = lists
            write_column_major(f"{directory}/D2.f64", d2.T, "f8")
            write_column_major(f"{directory}/NN.i32", (neighbours + 1).T, "i4")
            self.neighbours, self.edge_d2 = neighbours, d2
        elif k == 0:
            D2 = full_squared_distances(points)
            write_column_major(f"{directory}/D2.f64", D2, "f8")
            # SciPy's G[u, j] is the edge u -> j; ours D2[j, u]. Its dense
            # input drops the 0 entries, which are only the diagonal.
            self.edge_d2 = np.ascontiguousarray(D2.T)
        else:
            neighbours, d2 = nearest_neighbours(points, k)
            write_column_major(f"{directory}/D2.f64", d2.T, "f8")
            write_column_major(f"{directory}/NN.i32", (neighbours + 1).T, "i4")
            self.neighbours, self.edge_d2 = neighbours, d2
        write_column_major(f"{directory}/subset.f64", (self.sources + 1.0)[None, :], "f8")

    def scipy_graph(self, rho):
        """The graph with SciPy's edge weights for the rule: sqrt(d) or exp(rho sqrt(d)) - 1."""
        weights = np.sqrt(self.edge_d2)
        if rho > 0:
            weights = np.exp(rho * weights) - 1.0
        if self.k == 0:
            return weights
        n, k = self.n, self.k
        indptr = np.arange(0, n * k + 1, k)
        graph = csr_matrix((weights.ravel(), self.neighbours.ravel(), indptr), shape=(n, n))
        if graph.nnz != n * k:
            raise Mismatch("the SciPy graph lost edges")
        return graph

    def module_E2(self):
        """The module's E2 as written by the check, source by source (m-by-n)."""
        E2 = np.fromfile(f"{self.directory}/E2.f64", dtype="<f8")
        return E2.reshape(self.m, self.n)

    def arguments(self, rho):
        return [self.directory, self.n, self.m, self.k, repr(rho)]


def smooth_image(rng, rows, cols):
    """A few Gaussian blobs on a gentle linear gradient."""
    x = np.arange(rows)[:, None]
    y = np.arange(cols)[None, :]
    image = rng.uniform(-0.3, 0.3) * x / rows + rng.uniform(-0.3, 0.3) * y / cols
    for _ in range(rng.integers(2, 6)):
        cx, cy = rng.uniform(0, rows), rng.uniform(0, cols)
        sx, sy = rng.uniform(1.5, rows / 3), rng.uniform(1.5, cols / 3)
        amplitude = rng.uniform(-1.0, 1.0)
        image += amplitude * np.exp(-((x - cx) ** 2 / (2 * sx**2) + (y - cy) ** 2 / (2 * sy**2)))
    return image


def shifted(image, dx, dy):
    """image[x + dx, y + dy] at every (x, y), borders replicated."""
    rows, cols = image.shape
    padded = np.pad(image, 1, mode="edge")
    return padded[1 + dx : 1 + dx + rows, 1 + dy : 1 + dy + cols]


def pixel_features(image):
    """18 features per pixel, as matlab/distortionFeatures.m forms them:
    horizontal and vertical Sobel gradients at the 9 positions of its 3x3
    neighbourhood (column-major), as features[p, x, y] with
    p = 2 * position + (0 horizontal, 1 vertical)."""
    at = lambda dx, dy: shifted(image, dx, dy)
    horizontal = ((at(-1, 1) - at(-1, -1)) + 2 * (at(0, 1) - at(0, -1))
                  + (at(1, 1) - at(1, -1)))
    vertical = ((at(1, -1) - at(-1, -1)) + 2 * (at(1, 0) - at(-1, 0))
                + (at(1, 1) - at(-1, 1)))
    features = np.empty((18,) + image.shape)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            position = (dx + 1) + 3 * (dy + 1)
            features[2 * position] = shifted(horizontal, dx, dy)
            features[2 * position + 1] = shifted(vertical, dx, dy)
    return features


def write_feature_stack(path, images):
    """Feature p of pixel (x, y) of image t at x + rows * (y + cols * (t + count * p))."""
    stack = np.stack([pixel_features(image) for image in images])
    # stack[t, p, x, y] -> file order [p, t, y, x]
    np.ascontiguousarray(stack.transpose(1, 0, 3, 2), dtype="<f8").tofile(path)


DIGITS = "/usr/lib/python3/dist-packages/sklearn/datasets/data/digits.csv.gz"


def handwritten_digits():
    """The 1797 8x8 handwritten digits (values 0 to 16) of Debian's
    python3-sklearn, image[x, y] with x the row."""
    if not os.path.exists(DIGITS):
        raise Mismatch(f"{DIGITS} is missing: install python3-sklearn")
    rows = np.loadtxt(DIGITS, delimiter=",")
    return [row[:64].reshape(8, 8) for row in rows]


# ---- cases ------------------------------------------------------------------


def rule_of(rho):
    return next(name for name, value in RULES.items() if value == rho)


def scipy_distances(graph, sources):
    return dijkstra(graph, directed=True, indices=sources, return_predecessors=True)[0]


def compare_with_scipy(inputs, rho, graph):
    """Largest relative difference of SciPy's squared distances from E2."""
    dist = scipy_distances(graph, inputs.sources)
    theirs = dist**2 if rho == 0 else (np.log(dist + 1.0) / rho) ** 2
    ours = inputs.module_E2()
    with np.errstate(invalid="ignore", divide="ignore"):
        difference = np.abs(theirs - ours) / np.maximum(np.abs(theirs), np.abs(ours))
    difference[theirs == ours] = 0.0  # equal, zeros and infinities included
    worst = float(np.nanmax(difference)) if not np.isnan(difference).all() else math.nan
    if not worst <= SCIPY_TOLERANCE:
        at = np.unravel_index(np.nanargmax(difference), difference.shape)
        raise Mismatch(
            f"SciPy and the module differ: source {inputs.sources[at[0]]}, node {at[1]}: "
            f"{theirs[at]!r} vs {ours[at]!r} (relative {worst:.3g} > {SCIPY_TOLERANCE})"
        )
    return worst


def memory_model(n, m, k):
    """Bytes a call should need: E2 8nm, predecessors and finish order 4nm
    each, the edges (a full matrix: 8 per weight; lists: a record of 12k
    bytes per node, in whole 64-byte lines), heap 20n (entries with their
    keys, positions), counting scratch 12n, counts 8n."""
    edges = 8 * n * n if k == 0 else n * 64 * math.ceil(12 * k / 64)
    return 8 * n * m + 4 * n * m + 4 * n * m + edges + 20 * n + 12 * n + 8 * n


def graph_case(program, name, inputs, rho, with_scipy, with_stream):
    """Checks, then measures one graph case under one rule; returns its row."""
    rule = rule_of(rho)
    progress(f"{name} {rule}: checking")
    check = run_program(program, "graph", "check", *inputs.arguments(rho))
    row = {"case": name, "rule": rule, "n": inputs.n, "m": inputs.m, "k": inputs.k,
           "with_scipy": with_scipy}
    if "fallbacks" in check:
        row["fallbacks"] = int(check["fallbacks"])
    graph = None
    if with_scipy and rho != math.inf:
        graph = inputs.scipy_graph(rho)
        row["scipy_difference"] = compare_with_scipy(inputs, rho, graph)
    progress(f"{name} {rule}: timing")
    times = run_program(program, "graph", "time", *inputs.arguments(rho))
    per_source = lambda seconds: seconds / inputs.m
    row["ours"] = per_source(float(times["module_s"]))
    row["plain"] = per_source(float(times["plain_s"]))
    if "radix_s" in times:
        row["radix"] = per_source(float(times["radix_s"]))
    if with_stream:
        row["bound"] = float(times["stream_s"])
    if graph is not None:
        row["scipy"] = per_source(best_seconds(lambda: scipy_distances(graph, inputs.sources)))
    memory = run_program(program, "graph", "memory", *inputs.arguments(rho))
    row["growth"] = int(memory["growth_bytes"])
    row["model"] = memory_model(inputs.n, inputs.m, inputs.k)
    return row


def image_case(program, name, directory, images_a, images_b, radius):
    """Checks, then measures one image case; returns its row."""
    rows, cols = images_a[0].shape
    count_a, count_b = len(images_a), len(images_b)
    os.makedirs(directory, exist_ok=True)
    write_feature_stack(f"{directory}/featA.f64", images_a)
    write_feature_stack(f"{directory}/featB.f64", images_b)
    arguments = [directory, rows, cols, count_a, count_b, radius]
    progress(f"{name}: checking")
    check = run_program(program, "image", "check", *arguments)
    progress(f"{name}: timing")
    times = run_program(program, "image", "time", *arguments)
    widths = [w for w in WIDTHS if f"lanes_{w}_s" in times]
    return {
        "case": name,
        "rows": rows,
        "cols": cols,
        "radius": radius,
        "count_a": count_a,
        "count_b": count_b,
        "ours": float(times["module_s"]),
        "plain": float(times["plain_s"]),
        "lanes": {w: float(times[f"lanes_{w}_s"]) for w in widths},
        "peaks": {w: float(times[f"peak_{w}"]) for w in widths},
        "positions": int(check["positions"]),
        "exact_matches": int(check["exact_matches"]),
    }


def run_cases(program, directory, wanted):
    rows = []
    want = lambda name: not wanted or name in wanted

    # The graph cases: name, seed, points (n, dimensions), layout, k, m, rules,
    # whether SciPy runs and whether the streaming bound is measured.
    graph_cases = [("G1", 1, (2000, 5), "uniform", 0, 100, RULES.values(), True, True),
                   ("G1", 4, (4000, 5), "uniform", 0, 100, [0.0], False, True),
                   ("G2", 2, (200_000, 3), "uniform", 10, 20, RULES.values(), True, False)]
    graph_cases += [("G2 " + layout, 3, (200_000, 3), layout, 10, 20, [0.0], True, False)
                    for layout in ("curves", "curves shuffled", "grid")]
    graph_cases += [("G3 full", 30 + n, (n, 5), "uniform", 0, 20, [0.0], False, True)
                    for n in (500, 1000, 2000, 4000)]
    graph_cases += [("G3 lists", 30 + n, (n, 3), "uniform", 10, m, [0.0], False, False)
                    for n, m in ((10**4, 10), (10**5, 10), (10**6, 10), (4 * 10**6, 4))]
    for name, seed, shape, layout, k, m, rhos, with_scipy, with_stream in graph_cases:
        if not want(name.split()[0]):
            continue
        progress(f"{name} n={shape[0]}: generating")
        lists = None
        if layout == "grid":
            side = math.isqrt(shape[0])
            lists, k = grid_lists(side), 4
            points = np.zeros((side * side, 2))
        else:
            points = graph_points(seed, shape, layout)
        kind = "lists" if k > 0 else "full"
        label = name.replace(" ", "-")
        inputs = GraphInputs(f"{directory}/{label}-{kind}-{len(points)}", points, k=k, m=m,
                             lists=lists)
        for rho in rhos:
            rows.append(graph_case(program, name, inputs, rho, with_scipy, with_stream))

    # The image cases: name, then the images of either set and the radius.
    # D1: real handwritten digits, 797 against the other 1000.
    def smooth(seed, count_a, count_b, side):
        rng = np.random.default_rng(seed)
        images = [smooth_image(rng, side, side) for _ in range(count_a + count_b)]
        return images[:count_a], images[count_a:]

    def digits():
        images = handwritten_digits()
        return images[:797], images[797:]

    image_cases = [("D1", digits, 1),
                   ("I1", lambda: smooth(11, 100, 1000, 16), 2),
                   ("I2", lambda: smooth(12, 20, 500, 28), 3)]
    for name, images, radius in image_cases:
        if want(name):
            progress(f"{name}: generating")
            images_a, images_b = images()
            rows.append(image_case(program, name, f"{directory}/{name}", images_a, images_b,
                                   radius))
    return rows


# ---- the table --------------------------------------------------------------


def milliseconds(seconds):
    return "-" if seconds is None else f"{seconds * 1e3:.3g} ms"


def times_faster(slower, faster):
    return "-" if slower is None or faster is None else f"{slower / faster:.2f}x"


def megabytes(count):
    return f"{count / 2**20:.1f} MB"


def human_bytes(count):
    for unit, size in (("TB", 2**40), ("GB", 2**30), ("MB", 2**20)):
        if count >= size:
            return f"{count / size:.3g} {unit}"
    return f"{count / 2**10:.3g} KB"


def verdict(met, note):
    return ("met " if met else "NOT met ") + note


def graph_cells(row):
    n, m, k = row["n"], row["m"], row["k"]
    setting = f"full n={n} m={m}" if k == 0 else f"lists n={n} k={k} m={m}"
    has_peer = row["with_scipy"]  # SciPy runs in these cases only
    scipy_time = row.get("scipy")
    if scipy_time is not None:
        scipy_cell = milliseconds(scipy_time)
    else:
        scipy_cell = "n/a" if has_peer else "-"
    agreement = "=plain"
    if "scipy_difference" in row:
        agreement += f", SciPy {row['scipy_difference']:.1e}"
    memory = f"{megabytes(row['growth'])} ({megabytes(row['model'])}"
    memory += f"; n^2 {human_bytes(8 * n * n)})" if k > 0 else ")"
    bound = row.get("bound")
    figure = "-"
    if "radix" in row:
        figure = (f"radix heap {milliseconds(row['radix'])} ({row['ours'] / row['radix']:.2f}x), "
                  f"fallbacks {row['fallbacks']}/{m}")
    return {
        "case": row["case"],
        "rule": row["rule"],
        "setting": setting,
        "ours": milliseconds(row["ours"]),
        "plain": milliseconds(row["plain"]),
        "x plain": times_faster(row["plain"], row["ours"]),
        "SciPy": scipy_cell,
        "x SciPy": times_faster(scipy_time, row["ours"]),
        "bound": milliseconds(bound),
        "/bound": "-" if bound is None else f"{row['ours'] / bound:.2f}",
        "memory (model)": memory,
        "figure": figure,
        "agreement": agreement,
        "target": "-",
    }


WIDTHS = ["avx512", "avx", "sse2"]  # widest first, as bench_tables measures them
# Targets: share of the op-mix peak of the widest width (and of AVX's, for
# the lanes of that width) and how many times faster than the plain loops.
IMAGE_TARGETS = {"D1": (0.80, 0.80, None), "I1": (0.80, 0.80, 10.0), "I2": (0.70, None, 8.0)}


def image_cells(row, capped):
    """The module's row of an image case, then one row for each narrower width's lanes.
    Capped by MEXDIST_BENCH_WIDEST, the run stands for another processor, to which
    the x plain targets (set for this machine's widest lanes) do not apply."""
    pairs = row["count_a"] * row["count_b"]
    gflops = lambda seconds: FLOPS_PER_POSITION * row["positions"] / seconds / 1e9
    widest = next(iter(row["lanes"]))
    widest_share, avx_share, least_speedup = IMAGE_TARGETS[row["case"]]
    if capped:
        least_speedup = None
    setting = f"{row['rows']}x{row['cols']} r={row['radius']} {row['count_a']}x{row['count_b']}"
    speedup = row["plain"] / row["ours"]
    share = gflops(row["ours"]) / row["peaks"][widest]
    met = share >= widest_share and (least_speedup is None or speedup >= least_speedup)
    note = f"[c] {widest_share:.0%} of peak" + (f", {least_speedup:g}x" if least_speedup else "")
    blank = {c: "-" for c in COLUMNS}
    cells = [dict(blank, **{
        "case": row["case"],
        "rule": f"module ({widest})",
        "setting": setting,
        "ours": f"{row['ours']:.3g} s",
        "plain": f"{row['plain']:.3g} s",
        "x plain": f"{speedup:.2f}x",
        "figure": f"{pairs / row['ours']:.3g} pairs/s, {gflops(row['ours']):.2f} GFLOP/s, "
                  f"{share:.0%} of {row['peaks'][widest]:.1f}",
        "agreement": f"=plain, {row['exact_matches']} exact",
        "target": verdict(met, note),
    })]
    for width, seconds in list(row["lanes"].items())[1:]:
        share = gflops(seconds) / row["peaks"][width]
        target = "-"
        if width == "avx" and avx_share is not None:
            target = verdict(share >= avx_share, f"[c] {avx_share:.0%} of avx peak")
        cells.append(dict(blank, **{
            "case": row["case"],
            "rule": f"{width} lanes",
            "setting": setting,
            "ours": f"{seconds:.3g} s",
            "plain": f"{row['plain']:.3g} s",
            "x plain": f"{row['plain'] / seconds:.2f}x",
            "figure": f"{pairs / seconds:.3g} pairs/s, {gflops(seconds):.2f} GFLOP/s, "
                      f"{share:.0%} of {row['peaks'][width]:.1f}",
            "agreement": "=plain",
            "target": target,
        }))
    return cells


# G3: how far the normalised time per source at each n may exceed that at the
# smallest n; rows without a limit get none.
GROWTH_LIMITS = {("G3 full", 4000): 2.0, ("G3 lists", 10**6): 1.3, ("G3 lists", 4 * 10**6): 1.6}


def peak_cells(program):
    """One row per width: the op-mix peak, measured now."""
    peaks = run_program(program, "peaks")
    blank = {c: "-" for c in COLUMNS}
    return [dict(blank, **{"case": "P", "rule": f"{width} op mix",
                           "figure": f"{float(peaks[f'peak_{width}']):.2f} GFLOP/s peak"})
            for width in WIDTHS if f"peak_{width}" in peaks]


def add_growth_figures(rows, cells):
    """Time per source over n^2 (full) or n log2 n (lists), against the smallest n."""
    for case, scale, label in (
        ("G3 full", lambda n: n * n, "t/n^2"),
        ("G3 lists", lambda n: n * math.log2(n), "t/(n lg n)"),
    ):
        group = [i for i, row in enumerate(rows) if row["case"] == case]
        if not group:
            continue
        first = rows[group[0]]["ours"] / scale(rows[group[0]]["n"])
        for i in group:
            normalised = rows[i]["ours"] / scale(rows[i]["n"])
            growth = f"{label} {normalised * 1e9:.3g} ns ({normalised / first:.2f}x)"
            cells[i]["figure"] = growth + ("" if cells[i]["figure"] == "-" else
                                           "; " + cells[i]["figure"])
            limit = GROWTH_LIMITS.get((case, rows[i]["n"]))
            if limit is not None:
                cells[i]["target"] = verdict(normalised / first <= limit, "[d]")


def add_graph_targets(rows, cells):
    for row, cell in zip(rows, cells):
        if row.get("rule") != "additive":
            continue
        if row["case"] == "G1" and row["n"] == 4000:
            cell["target"] = verdict(row["ours"] <= 0.6 * row["bound"], "[a]")
        elif row["case"] == "G1":
            met = row["scipy"] / row["ours"] >= 5 and row["ours"] <= 1.5 * row["bound"]
            cell["target"] = verdict(met, "[a]")
        elif row["case"] == "G2":
            met = row["scipy"] / row["ours"] >= 10 and row["growth"] <= 1.25 * row["model"]
            cell["target"] = verdict(met, "[b]")


COLUMNS = ["case", "rule", "setting", "ours", "plain", "x plain", "SciPy", "x SciPy", "bound",
           "/bound", "memory (model)", "figure", "agreement", "target"]

NOTES = [
    "ours, plain, SciPy: best of up to 9 runs of the whole call (5 s budget); graphs in ms per",
    "  source, images in s per call. x plain, x SciPy: how many times faster ours is.",
    "bound: reading the n^2 table of doubles once (best of 20 passes); /bound: ours over it.",
    "memory: resident growth during one call of ours; model: E2 8nm + predecessors 4nm + finish",
    "  order 4nm + edges (8n^2 weights, or lists in 64-byte-line records of 12k bytes per node)",
    "  + heap 20n + counting scratch 12n + counts 8n bytes; n^2: 8n^2 bytes, a dense table.",
    "agreement: =plain: bit-identical to the plain reference, checked before timing; SciPy:",
    "  largest relative difference of its squared distances (dijkstra, weights sqrt(d), or",
    "  exp(rho sqrt(d)) - 1 with rho = 1 for the exponential rule; SciPy has no minimax rule);",
    "  exact: pixels whose own position matched exactly.",
    "figure: images: pairs/s, and GFLOP/s at 54 flops per window position visited (counted",
    "  exactly: the own position and, unless it matched exactly, the whole window, the own",
    "  position included), and that as a share of the op-mix peak (GFLOP/s) of the width,",
    "  the best of one op-mix run ahead of each timed run; module: brevane5 with its widest lanes (or,",
    "  with MEXDIST_BENCH_WIDEST set, the lanes of that width); avx, sse2 lanes:",
    "  the lane kernel of that width called directly. P: the op-mix peaks, GFLOP/s of 18",
    "  chained sub/mul/add per lane into 8 independent vectors of sums, no FMA, no spills.",
    "  D1: sklearn's handwritten digits (8x8, values 0-16), features as distortionFeatures.",
    "  G3: time per source over n^2 or n log2 n, and its ratio to the smallest n.",
    "[a] G1 additive: n=2000 >= 5x faster than SciPy and within 1.5x the streaming bound;",
    "  n=4000 at most 0.6x the streaming bound.",
    "[b] G2 additive: >= 10x faster than SciPy and memory within 1.25x the model.",
    "[c] D1, I1: >= 80% of the widest op-mix peak and the avx lanes >= 80% of the avx peak;",
    "  I2: >= 70% of the widest peak; I1 >= 10x and I2 >= 8x faster than plain (not with",
    "  MEXDIST_BENCH_WIDEST set).",
    "[d] G3: normalised time per source within 2x (full, n=4000), 1.3x (lists, n=10^6) and",
    "  1.6x (lists, n=4*10^6) of that at the smallest n.",
    "G2 curves: points on 8 noisy closed curves, in the order made or shuffled. G2 grid: a",
    "  447x447 torus, four neighbours at d = 1 each: whole-number costs, ties everywhere.",
    "radix heap: lists on the radix heap first (each source searched again on the binary heap",
    "  where two successive pops tie), per source, and ours over it; fallbacks: sources searched",
    "  again, of m.",
]


def format_table(cells):
    widths = {c: max([len(c)] + [len(row[c]) for row in cells]) for c in COLUMNS}
    line = lambda values: "  ".join(v.ljust(widths[c]) for c, v in zip(COLUMNS, values)).rstrip()
    out = [line(COLUMNS), line(["-" * widths[c] for c in COLUMNS])]
    out += [line([row[c] for c in COLUMNS]) for row in cells]
    return out


def cpu_model():
    """Model name, family and model from /proc/cpuinfo."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for text in cpuinfo:
                if not text.strip():
                    break  # the first processor is enough
                key, _, value = text.partition(":")
                fields[key.strip()] = value.strip()
    except OSError:
        pass
    name = fields.get("model name", platform.processor() or "unknown")
    if "cpu family" in fields:
        name += f" (family {fields['cpu family']}, model {fields.get('model', '?')})"
    return name


def cache_sizes():
    """The caches of CPU 0, e.g. L1d 32K, L2 512K, L3 32768K."""
    sizes = []
    base = "/sys/devices/system/cpu/cpu0/cache"
    for entry in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        try:
            read = lambda name: open(f"{base}/{entry}/{name}").read().strip()
            kind = read("type")
            if kind == "Instruction":
                continue
            sizes.append(f"L{read('level')}{'d' if kind == 'Data' else ''} {read('size')}")
        except OSError:
            pass
    return ", ".join(sizes) or "unknown"


def header(program):
    info = run_program(program, "info")
    return [
        f"mexdist benchmarks, {datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z}",
        f"CPU: {cpu_model()}, {os.cpu_count()} logical CPUs (the modules use one); "
        f"caches {cache_sizes()}",
        f"compiler: {info['compiler']}; column scan {info['column_scan']}, "
        f"lane kernel {info['lane_kernel']}",
        f"peers: SciPy {scipy.__version__}, numpy {np.__version__}, "
        f"Python {platform.python_version()}",
    ]


CASES = {"G1", "G2", "G3", "D1", "I1", "I2"}
README_BEGIN, README_END = "<!-- bench table: begin -->", "<!-- bench table: end -->"


def put_into_readme(path, table):
    """Replaces the text between the two marker lines of path by the table."""
    with open(path) as readme:
        text = readme.read()
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        sys.exit(f"run_tables: {path} lacks the lines {README_BEGIN} and {README_END}")
    block = f"{README_BEGIN}\n```text\n{table}\n```\n"
    with open(path, "w") as readme:
        readme.write(text[:begin] + block + text[end:])
    progress(f"table written into {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the bench_tables executable")
    parser.add_argument("--cases", default="", help="comma-separated subset: G1,G2,G3,D1,I1,I2")
    parser.add_argument("--keep", help="write the inputs here and keep them")
    parser.add_argument("--readme", help="also put the table into this file, between its markers")
    options = parser.parse_args()
    wanted = {c.strip() for c in options.cases.split(",") if c.strip()}
    if wanted - CASES:
        parser.error(f"unknown cases {sorted(wanted - CASES)}; known: {sorted(CASES)}")
    lines = header(options.program)
    start = time.perf_counter()
    try:
        if options.keep:
            rows = run_cases(options.program, options.keep, wanted)
        else:
            with tempfile.TemporaryDirectory(prefix="mexdist-bench-") as directory:
                rows = run_cases(options.program, directory, wanted)
    except Mismatch as error:
        sys.exit(f"run_tables: stopped, nothing more is timed:\n{error}")
    graph_rows = [r for r in rows if "k" in r]
    cells = [graph_cells(r) for r in graph_rows]
    add_graph_targets(graph_rows, cells)
    add_growth_figures(graph_rows, cells)
    if any("k" not in r for r in rows):
        cells += peak_cells(options.program)
    capped = "capped" in run_program(options.program, "info")["lane_kernel"]
    cells += [cell for r in rows if "k" not in r for cell in image_cells(r, capped)]
    lines.append(f"total run time {time.perf_counter() - start:.0f} s")
    table = "\n".join(lines + [""] + format_table(cells) + [""] + NOTES)
    print(table)
    if options.readme:
        put_into_readme(options.readme, table)


if __name__ == "__main__":
    main()
