"""apply_tree against the NumPy level-synchronous router and against
scikit-learn's compiled predictor, on the same tree.

The tree is the single tree of HistGradientBoostingRegressor(max_iter=1,
max_leaf_nodes=255) trained on float64 rows with missing values; its
predictor nodes are converted to the flat arrays (a leaf's id is its node
index), and before anything is timed the leaf ids of both routers are
checked to give exactly scikit-learn's leaf values. At one thread the time
NumPy takes merely to read X once is shown as well: routing reads nearly all
of X, so that is its floor.
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
import vardelmoss_native  # noqa: E402
from vardelmoss_ref import routing  # noqa: E402

N_FEATURES = 32


def make_data(n_rows: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_FEATURES))
    coef = rng.normal(size=N_FEATURES)
    y = np.sin(x * coef).sum(axis=1) + x[:, 0] * x[:, 1] - np.abs(x[:, 2] * x[:, 3])
    y += 0.1 * rng.normal(size=n_rows)
    # About 5 % missing in a quarter of the columns.
    for k in range(0, N_FEATURES, 4):
        x[rng.random(n_rows) < 0.05, k] = np.nan
    return x, y


def flat_tree(nodes: np.ndarray) -> dict[str, np.ndarray]:
    """scikit-learn's predictor nodes as the flat tree arrays."""
    n = len(nodes)
    is_leaf = nodes["is_leaf"].astype(bool)
    assert not nodes["is_categorical"].any()
    return {
        "feature": np.where(is_leaf, 0, nodes["feature_idx"]).astype(np.int32),
        "threshold": nodes["num_threshold"].astype(np.float64),
        "left": np.where(is_leaf, 0, nodes["left"]).astype(np.int32),
        "right": np.where(is_leaf, 0, nodes["right"]).astype(np.int32),
        "leaf_id": np.where(is_leaf, np.arange(n), -1).astype(np.int32),
        "missing_left": nodes["missing_go_to_left"].astype(bool),
        "cat_offsets": np.zeros(n + 1, dtype=np.int64),
        "cat_values": np.zeros(0, dtype=np.float64),
    }


def measure(threads: int, quick: bool) -> list[dict]:
    from sklearn.ensemble import HistGradientBoostingRegressor

    n_rows = 200_000 if quick else 1_000_000
    repeat = 2 if quick else 15
    x, y = make_data(n_rows)
    est = HistGradientBoostingRegressor(
        max_iter=1, max_leaf_nodes=255, early_stopping=False, random_state=0
    ).fit(x, y)
    predictor = est._predictors[0][0]
    known_cat_bitsets, f_idx_map = est._bin_mapper.make_known_categories_bitsets()
    tree = flat_tree(predictor.nodes)
    values = predictor.nodes["value"]

    def native():
        return vardelmoss_native.apply_tree(x, **tree)

    def numpy_router():
        return routing.apply_tree(x, **tree)

    def sklearn():
        return predictor.predict(x, known_cat_bitsets, f_idx_map, threads)

    expected = sklearn()
    ids = native()
    assert np.array_equal(values[ids], expected), "native leaf ids disagree with scikit-learn"
    assert np.array_equal(numpy_router(), ids), "NumPy router disagrees with native"

    depth = predictor.nodes["depth"]
    case = f"{n_rows}x{N_FEATURES}, {predictor.get_n_leaf_nodes()} leaves, depth<={depth.max()}"
    native_row = common.row("apply_tree", case, "native", threads, n_rows, common.best_time(native, repeat))
    native_row["x_gb_per_s"] = x.nbytes / native_row["seconds"] / 1e9
    out = [native_row, common.row("apply_tree", case, "sklearn", threads, n_rows, common.best_time(sklearn, repeat))]
    if threads == 1:
        # Single-threaded NumPy: timed once, at one thread.
        out.append(common.row("apply_tree", case, "numpy", threads, n_rows,
                              common.best_time(numpy_router, 1 if quick else 2)))
        # Nearly every cache line of X holds a value some path reads, so
        # reading X once (the faster of a sum and a max) bounds routing from
        # below at one thread.
        out.append(common.row("apply_tree", case, "read_x", threads, n_rows,
                              min(common.best_time(lambda: x.sum(), repeat), common.best_time(lambda: x.max(), repeat))))
    return out


if __name__ == "__main__":
    common.main(__file__, measure)
