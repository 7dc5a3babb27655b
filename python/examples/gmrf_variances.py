"""Marginal standard deviations of a Gaussian Markov random field on a grid.

The posterior precision of a Matérn-like field observed at a few hundred cells
is Q = kappa² I + G + tau·D, with G the grid's graph Laplacian and D selecting
the observed cells. Its marginal variances diag(inv(Q)) come from
kelmorasel.selected_inverse_of_spd in about the time of one factorization; a
few of them are checked against solves. The standard deviations are drawn with
matplotlib, observed cells marked, into a PNG.

    /usr/bin/python3 python/examples/gmrf_variances.py [OUT.png] [SIDE]
"""

import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import kelmorasel


def precision(side, observed, kappa2=0.01, tau=4.0):
    e = np.ones(side)
    path = sp.diags([-e[:-1], 2 * e, -e[:-1]], [-1, 0, 1], format="lil")
    path[0, 0] = path[side - 1, side - 1] = 1  # free boundary
    path = sp.csc_array(path)
    grid = sp.kron(sp.eye(side), path) + sp.kron(path, sp.eye(side))
    n = side * side
    noise = sp.csc_array((np.full(observed.size, tau), (observed, observed)), shape=(n, n))
    return sp.csc_array(kappa2 * sp.eye(n) + grid + noise)


def main(out="gmrf_stddev.png", side=200):
    n = side * side
    rng = np.random.default_rng(1)
    observed = np.unique(rng.integers(0, n, 300))
    Q = precision(side, observed)
    start = time.perf_counter()
    variance = kelmorasel.selected_inverse_of_spd(Q, output="diag")
    seconds = time.perf_counter() - start
    print(f"GMRF on a {side} x {side} grid (n = {n}): all marginal variances in {seconds:.2f} s")

    solve = spla.factorized(Q)
    for i in (0, n // 2 + side // 2, n - 1):
        e = np.zeros(n)
        e[i] = 1.0
        print(f"  cell {i}: {variance[i]:.12f} by kelmorasel, {solve(e)[i]:.12f} by a solve")

    field = np.sqrt(variance).reshape(side, side)
    figure, axes = plt.subplots(figsize=(6.4, 5.2))
    image = axes.imshow(field, origin="lower", cmap="viridis")
    rows, cols = np.divmod(observed, side)
    axes.plot(cols, rows, ".", color="white", markersize=2, label="observed cells")
    axes.set_xlabel("grid column")
    axes.set_ylabel("grid row")
    axes.set_title(f"GMRF on a {side} x {side} grid, {observed.size} observed cells")
    axes.legend(loc="upper right", fontsize="small", framealpha=0.6)
    figure.colorbar(image, ax=axes, label="marginal standard deviation")
    figure.savefig(out, dpi=100, bbox_inches="tight")
    print(f"figure: {out}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "gmrf_stddev.png", int(sys.argv[2]) if len(sys.argv) > 2 else 200)
