"""Type stubs for the vardelmoss_native extension module.

Array parameters take NumPy arrays of exactly the element type and number of
dimensions given (no casting is done); integer parameters take anything with
``__index__``; float parameters anything CPython's ``float()`` accepts; ``clip``
a Python bool or a NumPy boolean scalar.
"""

from typing import SupportsFloat, SupportsIndex

import numpy as np
from numpy.typing import NDArray

__all__ = [
    "build_histograms",
    "partition_rows",
    "find_best_split",
    "leaf_linear_stats",
    "leaf_linear_stats_mc",
    "predict_linear",
    "apply_tree",
]

_Float = SupportsFloat | SupportsIndex
_F64 = NDArray[np.float64]
# grad_sum, hess_sum, hz_sum, gram, gz_sum, z_min, z_max
_LeafStats = tuple[_F64, _F64, _F64, _F64, _F64, _F64, _F64]

def build_histograms(
    binned: NDArray[np.uint16],
    rows: NDArray[np.int64],
    grad: NDArray[np.float64],
    hess: NDArray[np.float64],
    n_bins_max: SupportsIndex,
) -> NDArray[np.float64]: ...
def partition_rows(
    binned: NDArray[np.uint16],
    rows: NDArray[np.int64],
    feature: SupportsIndex,
    bin: SupportsIndex,
    left_categories: NDArray[np.int64] | None,
    missing_bin: SupportsIndex,
) -> tuple[NDArray[np.int64], NDArray[np.int64]]: ...
def find_best_split(
    hist: NDArray[np.float64],
    n_bins_per_feature: NDArray[np.int64],
    min_samples_leaf: SupportsIndex,
    l2: _Float,
    categorical_mask: NDArray[np.bool_],
    cat_smooth: _Float,
    min_data_per_group: SupportsIndex,
    max_cat_threshold: SupportsIndex,
) -> tuple[int, int, float, int, int, list[int] | None] | None: ...
def leaf_linear_stats(
    z: NDArray[np.float64],
    grad: NDArray[np.float64],
    hess: NDArray[np.float64],
    order: NDArray[np.int64],
    offsets: NDArray[np.int64],
    linear: NDArray[np.int64],
) -> _LeafStats: ...
def leaf_linear_stats_mc(
    z: NDArray[np.float64],
    grad: NDArray[np.float64],
    hess: NDArray[np.float64],
    order: NDArray[np.int64],
    offsets: NDArray[np.int64],
    linear: NDArray[np.int64],
    leaf_class: NDArray[np.int64],
) -> _LeafStats: ...
def predict_linear(
    leaf_idx: NDArray[np.int64],
    z: NDArray[np.float64],
    bias: NDArray[np.float64],
    weights: NDArray[np.float64],
    z_min: NDArray[np.float64],
    z_max: NDArray[np.float64],
    clip: bool | np.bool_,
) -> NDArray[np.float64]: ...
def apply_tree(
    x: NDArray[np.float64],
    feature: NDArray[np.int32],
    threshold: NDArray[np.float64],
    left: NDArray[np.int32],
    right: NDArray[np.int32],
    leaf_id: NDArray[np.int32],
    missing_left: NDArray[np.bool_],
    cat_offsets: NDArray[np.int64],
    cat_values: NDArray[np.float64],
) -> NDArray[np.int64]: ...
