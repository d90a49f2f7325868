"""Estimate the conditional-dependence graph of the wine data with graph_zvk.

The wine data set (178 wines, 13 chemical measurements) ships with
scikit-learn, so the demo needs no network access. It shows how to:

1. standardise the columns (mean 0, standard deviation 1); fit_zvk centres
   each column only through the intercept of its own regression, so
   standardising first puts every variable on the same scale for the common
   penalty;
2. estimate a sparse precision matrix K with graph_zvk.fit_zvk (Huber loss,
   robust to outlying measurements), recording any RuntimeWarning about
   non-convergence instead of stopping;
3. read the graph off K: the partial correlation of variables i and j is
   -K[i, j] / sqrt(K[i, i] * K[j, j]). The returned K is a positive
   semidefinite iterate, so an absent edge shows up as a tiny number
   rather than an exact zero; an edge is a pair whose |partial
   correlation| exceeds EDGE_THRESHOLD;
4. compare with scikit-learn's GraphicalLasso on the same data, with a
   penalty chosen to give a similar number of edges;
5. if matplotlib is available, draw both partial-correlation matrices side
   by side into a PNG file.

Usage:  python examples/demo.py [output.png]   (default: graph_zvk_demo.png)
"""

import sys
import time
import warnings

import numpy as np
from sklearn.covariance import GraphicalLasso
from sklearn.datasets import load_wine

import graph_zvk

LAMBDA = 0.2  # L1 penalty of every column (per sample, on standardised data)
RHO = 1.345  # Huber threshold, in standard deviations
MAX_ITER = 1000  # iteration budget of each solver loop
TOL = 1e-6  # convergence threshold
GLASSO_ALPHA = 0.35  # GraphicalLasso penalty giving a similar number of edges
EDGE_THRESHOLD = 1e-3  # |partial correlation| above this counts as an edge
SHOWN_EDGES = 8  # how many of the strongest edges to print


def partial_correlations(precision):
    """Partial correlations -K_ij / sqrt(K_ii K_jj), with 1 on the diagonal."""
    scale = np.sqrt(np.diag(precision))
    pcor = -precision / np.outer(scale, scale)
    np.fill_diagonal(pcor, 1.0)
    return pcor


def edges(pcor, names):
    """(|rho|, rho, name_i, name_j) for every edge, strongest first."""
    rows, cols = np.triu_indices_from(pcor, k=1)
    found = [
        (abs(pcor[i, j]), pcor[i, j], names[i], names[j])
        for i, j in zip(rows, cols)
        if abs(pcor[i, j]) > EDGE_THRESHOLD
    ]
    return sorted(found, reverse=True)


def timed_with_warnings(fit):
    """Run fit(); return its result, the seconds taken and the warnings raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        start = time.perf_counter()
        result = fit()
        seconds = time.perf_counter() - start
    return result, seconds, [str(w.message) for w in caught]


def report(title, pcor, names, seconds, caught):
    found = edges(pcor, names)
    pairs = len(names) * (len(names) - 1) // 2
    print(f"\n{title}")
    print(f"  time: {seconds:.3f} s, edges: {len(found)} of {pairs} pairs")
    for message in caught:
        print(f"  warning: {message}")
    print("  strongest edges (partial correlation):")
    for _, value, a, b in found[:SHOWN_EDGES]:
        print(f"    {value:+.3f}  {a} -- {b}")


def plot(pcors, titles, names, path):
    try:
        import matplotlib
    except ImportError:
        print("\nmatplotlib is not installed; no picture written.")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [p.copy() for p in pcors]
    for p in shown:
        np.fill_diagonal(p, np.nan)  # leave the diagonal blank
    vmax = max(np.nanmax(np.abs(p)) for p in shown)

    fig, axes = plt.subplots(1, 2, figsize=(14, 6.5), constrained_layout=True)
    for ax, p, title in zip(axes, shown, titles):
        image = ax.imshow(p, cmap="RdBu_r", vmin=-vmax, vmax=vmax)
        ax.set_title(title)
        ax.set_xticks(range(len(names)), names, rotation=90, fontsize=8)
        ax.set_yticks(range(len(names)), names, fontsize=8)
    fig.colorbar(image, ax=axes, shrink=0.8, label="partial correlation")
    fig.savefig(path, dpi=100)
    plt.close(fig)
    print(f"\nwrote {path}")


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else "graph_zvk_demo.png"

    wine = load_wine()
    names = list(wine.feature_names)
    data = wine.data
    X = (data - data.mean(axis=0)) / data.std(axis=0)
    n, p = X.shape
    print(f"wine data: {n} samples, {p} variables, standardised")

    (precision, _intercepts), zvk_seconds, zvk_warnings = timed_with_warnings(
        lambda: graph_zvk.fit_zvk(X, [LAMBDA] * p, RHO, True, MAX_ITER, TOL)
    )
    zvk_pcor = partial_correlations(precision)
    report(
        f"graph_zvk.fit_zvk (lambda={LAMBDA}, rho={RHO}, max_iter={MAX_ITER}, tol={TOL})",
        zvk_pcor, names, zvk_seconds, zvk_warnings,
    )

    glasso, glasso_seconds, glasso_warnings = timed_with_warnings(
        lambda: GraphicalLasso(alpha=GLASSO_ALPHA).fit(X)
    )
    glasso_pcor = partial_correlations(glasso.precision_)
    report(
        f"sklearn GraphicalLasso (alpha={GLASSO_ALPHA})",
        glasso_pcor, names, glasso_seconds, glasso_warnings,
    )

    plot(
        [zvk_pcor, glasso_pcor],
        ["graph_zvk.fit_zvk", "sklearn GraphicalLasso"],
        names,
        out_path,
    )


if __name__ == "__main__":
    main()
