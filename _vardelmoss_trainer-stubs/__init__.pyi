"""Type stubs for the _vardelmoss_trainer extension module: internal native
entry points of the vardelmoss trainer, not a public API.

Array parameters take NumPy arrays of exactly the element type and number of
dimensions given (no casting is done).
"""

from collections.abc import Sequence
from typing import SupportsIndex

import numpy as np
from numpy.typing import NDArray

# A split: (feature, bin, gain, n_left, n_right, left categories or None).
# (feature, bin, gain, n_left, n_right, left_categories, missing_left)
_Split = tuple[int, int, float, int, int, list[int] | None, bool]

__all__ = [
    "bin_columns", "build_histograms_many", "build_histograms_rows", "build_histograms_rows_wide",
    "grow_tree", "grow_tree_wide", "grow_linear_tree", "grow_linear_tree_wide", "partition_level", "find_best_splits", "find_constrained_splits", "leaf_sums", "leaf_outputs",
    "leaf_z_sums",
    "linear_histograms_rows", "linear_histograms_rows_wide", "linear_gradient_histograms_rows",
    "linear_gradient_histograms_rows_wide", "find_linear_splits", "find_linear_splits_of_difference", "predict_forest",
    "tree_shap", "tree_shap_linear", "tree_shap_interactions",
]

def bin_columns(
    x: NDArray[np.float64],
    edge_offsets: NDArray[np.int64],
    edges: NDArray[np.float64],
    categorical_mask: NDArray[np.bool_],
    categories: NDArray[np.float64],
    category_offsets: NDArray[np.int64],
    category_codes: NDArray[np.int64],
    n_bins_per_feature: NDArray[np.int64],
) -> NDArray[np.uint16]: ...
def build_histograms_many(
    binned: NDArray[np.uint16],
    rows: NDArray[np.int64],
    node_offsets: NDArray[np.int64],
    grad: NDArray[np.float64],
    hess: NDArray[np.float64],
    n_bins_max: SupportsIndex,
) -> list[NDArray[np.float64]]: ...
def build_histograms_rows(
    codes: NDArray[np.uint8],
    rows: NDArray[np.int64],
    starts: NDArray[np.int64],
    ends: NDArray[np.int64],
    grad: NDArray[np.float64],
    hess: NDArray[np.float64] | None,
    n_bins_per_feature: NDArray[np.int64],
    min_samples_leaf: SupportsIndex,
    l2: float,
    min_hessian: float,
    categorical_mask: NDArray[np.bool_],
    cat_smooth: float,
    min_data_per_group: SupportsIndex,
    max_cat_threshold: SupportsIndex,
    category_cost: float,
) -> tuple[list[NDArray[np.float64]], list[_Split | None]]: ...

def build_histograms_rows_wide(
    codes: NDArray[np.uint16],
    rows: NDArray[np.int64],
    starts: NDArray[np.int64],
    ends: NDArray[np.int64],
    grad: NDArray[np.float64],
    hess: NDArray[np.float64] | None,
    n_bins_per_feature: NDArray[np.int64],
    min_samples_leaf: SupportsIndex,
    l2: float,
    min_hessian: float,
    categorical_mask: NDArray[np.bool_],
    cat_smooth: float,
    min_data_per_group: SupportsIndex,
    max_cat_threshold: SupportsIndex,
    category_cost: float,
) -> tuple[list[NDArray[np.float64]], list[_Split | None]]: ...
def grow_tree(
    codes: NDArray[np.uint8],
    binned: NDArray[np.uint16],
    rows: NDArray[np.int64],
    grad: NDArray[np.float64],
    hess: NDArray[np.float64] | None,
    max_depth: SupportsIndex,
    max_leaf_nodes: SupportsIndex,
    n_bins_per_feature: NDArray[np.int64],
    min_samples_leaf: SupportsIndex,
    l2: float,
    min_hessian: float,
    categorical_mask: NDArray[np.bool_],
    cat_smooth: float,
    min_data_per_group: SupportsIndex,
    max_cat_threshold: SupportsIndex,
    category_cost: float,
) -> tuple[NDArray[np.int64], NDArray[np.float64], NDArray[np.int64], NDArray[np.int64], NDArray[np.int64],
           NDArray[np.int64]]: ...
def grow_tree_wide(
    codes: NDArray[np.uint16],
    binned: NDArray[np.uint16],
    rows: NDArray[np.int64],
    grad: NDArray[np.float64],
    hess: NDArray[np.float64] | None,
    max_depth: SupportsIndex,
    max_leaf_nodes: SupportsIndex,
    n_bins_per_feature: NDArray[np.int64],
    min_samples_leaf: SupportsIndex,
    l2: float,
    min_hessian: float,
    categorical_mask: NDArray[np.bool_],
    cat_smooth: float,
    min_data_per_group: SupportsIndex,
    max_cat_threshold: SupportsIndex,
    category_cost: float,
) -> tuple[NDArray[np.int64], NDArray[np.float64], NDArray[np.int64], NDArray[np.int64], NDArray[np.int64],
           NDArray[np.int64]]: ...
def grow_linear_tree(
    codes: NDArray[np.uint8],
    binned: NDArray[np.uint16],
    rows: NDArray[np.int64],
    root: NDArray[np.float64] | None,
    groups: NDArray[np.uint8],
    group_starts: NDArray[np.int64],
    z: NDArray[np.float64],
    grad: NDArray[np.float64],
    hess: NDArray[np.float64] | None,
    categorical: NDArray[np.bool_],
    n_bins_per_feature: NDArray[np.int64],
    max_depth: SupportsIndex,
    max_leaf_nodes: SupportsIndex,
    min_samples_leaf: SupportsIndex,
    min_hessian: float,
    l2: float,
    linear_l2: NDArray[np.float64],
    min_linear_rows: SupportsIndex,
    cat_smooth: float,
    category_cost: float,
) -> tuple[NDArray[np.int64], NDArray[np.float64], NDArray[np.int64], NDArray[np.int64], NDArray[np.int64],
           NDArray[np.int64]]: ...
def grow_linear_tree_wide(
    codes: NDArray[np.uint16],
    binned: NDArray[np.uint16],
    rows: NDArray[np.int64],
    root: NDArray[np.float64] | None,
    groups: NDArray[np.uint8],
    group_starts: NDArray[np.int64],
    z: NDArray[np.float64],
    grad: NDArray[np.float64],
    hess: NDArray[np.float64] | None,
    categorical: NDArray[np.bool_],
    n_bins_per_feature: NDArray[np.int64],
    max_depth: SupportsIndex,
    max_leaf_nodes: SupportsIndex,
    min_samples_leaf: SupportsIndex,
    min_hessian: float,
    l2: float,
    linear_l2: NDArray[np.float64],
    min_linear_rows: SupportsIndex,
    cat_smooth: float,
    category_cost: float,
) -> tuple[NDArray[np.int64], NDArray[np.float64], NDArray[np.int64], NDArray[np.int64], NDArray[np.int64],
           NDArray[np.int64]]: ...
def partition_level(
    binned: NDArray[np.uint16],
    rows: NDArray[np.int64],
    starts: NDArray[np.int64],
    ends: NDArray[np.int64],
    features: NDArray[np.int64],
    bins: NDArray[np.int64],
    missing_bins: NDArray[np.int64],
    missing_left: NDArray[np.bool_],
    categorical: NDArray[np.bool_],
    left_categories: NDArray[np.int64],
    category_offsets: NDArray[np.int64],
) -> tuple[NDArray[np.int64], NDArray[np.int64]]: ...
def find_best_splits(
    hists: Sequence[NDArray[np.float64]],
    n_bins_per_feature: NDArray[np.int64],
    min_samples_leaf: SupportsIndex,
    l2: float,
    min_hessian: float,
    categorical_mask: NDArray[np.bool_],
    cat_smooth: float,
    min_data_per_group: SupportsIndex,
    max_cat_threshold: SupportsIndex,
    category_cost: float,
    allowed: NDArray[np.bool_] | None,
) -> list[_Split | None]: ...
def find_constrained_splits(
    hists: Sequence[NDArray[np.float64]],
    lower: NDArray[np.float64],
    upper: NDArray[np.float64],
    monotonic: NDArray[np.int64],
    n_bins_per_feature: NDArray[np.int64],
    min_samples_leaf: SupportsIndex,
    l2: float,
    min_hessian: float,
    categorical_mask: NDArray[np.bool_],
    cat_smooth: float,
    min_data_per_group: SupportsIndex,
    max_cat_threshold: SupportsIndex,
    category_cost: float,
    allowed: NDArray[np.bool_] | None,
) -> list[_Split | None]: ...
def leaf_sums(
    rows: NDArray[np.int64],
    offsets: NDArray[np.int64],
    grad: NDArray[np.float64],
    hess: NDArray[np.float64] | None,
) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...
def leaf_outputs(
    rows: NDArray[np.int64],
    offsets: NDArray[np.int64],
    values: NDArray[np.float64],
    base: NDArray[np.float64],
) -> NDArray[np.float64]: ...
def leaf_z_sums(
    leaf_of: NDArray[np.int64],
    n_leaves: SupportsIndex,
    z: NDArray[np.float64],
) -> NDArray[np.float64]: ...
def linear_histograms_rows(
    codes: NDArray[np.uint8],
    rows: NDArray[np.int64],
    starts: NDArray[np.int64],
    ends: NDArray[np.int64],
    groups: NDArray[np.uint8],
    group_starts: NDArray[np.int64],
    z: NDArray[np.float64],
    grad: NDArray[np.float64],
    hess: NDArray[np.float64] | None,
) -> list[NDArray[np.float64]]: ...

def linear_histograms_rows_wide(
    codes: NDArray[np.uint16],
    rows: NDArray[np.int64],
    starts: NDArray[np.int64],
    ends: NDArray[np.int64],
    groups: NDArray[np.uint8],
    group_starts: NDArray[np.int64],
    z: NDArray[np.float64],
    grad: NDArray[np.float64],
    hess: NDArray[np.float64] | None,
) -> list[NDArray[np.float64]]: ...
def linear_gradient_histograms_rows(
    codes: NDArray[np.uint8],
    rows: NDArray[np.int64],
    starts: NDArray[np.int64],
    ends: NDArray[np.int64],
    groups: NDArray[np.uint8],
    group_starts: NDArray[np.int64],
    z: NDArray[np.float64],
    grad: NDArray[np.float64],
) -> list[NDArray[np.float64]]: ...

def linear_gradient_histograms_rows_wide(
    codes: NDArray[np.uint16],
    rows: NDArray[np.int64],
    starts: NDArray[np.int64],
    ends: NDArray[np.int64],
    groups: NDArray[np.uint8],
    group_starts: NDArray[np.int64],
    z: NDArray[np.float64],
    grad: NDArray[np.float64],
) -> list[NDArray[np.float64]]: ...

def find_linear_splits(
    hists: Sequence[NDArray[np.float64]],
    group_starts: NDArray[np.int64],
    categorical: NDArray[np.bool_],
    allowed: NDArray[np.bool_],
    d: SupportsIndex,
    min_samples_leaf: SupportsIndex,
    min_hessian: float,
    l2: float,
    linear_l2: NDArray[np.float64],
    min_linear_rows: SupportsIndex,
    cat_smooth: float,
    category_cost: float,
) -> list[tuple[int, int, int, float, int, int, bool, list[int] | None] | None]: ...
def find_linear_splits_of_difference(
    parents: Sequence[NDArray[np.float64]],
    smalls: Sequence[NDArray[np.float64]],
    group_starts: NDArray[np.int64],
    categorical: NDArray[np.bool_],
    allowed: NDArray[np.bool_],
    d: SupportsIndex,
    min_samples_leaf: SupportsIndex,
    min_hessian: float,
    l2: float,
    linear_l2: NDArray[np.float64],
    min_linear_rows: SupportsIndex,
    cat_smooth: float,
    category_cost: float,
    keep: bool,
) -> tuple[list[tuple[int, int, int, float, int, int, bool, list[int] | None] | None], list[NDArray[np.float64]]]: ...
def predict_forest(
    x: NDArray[np.float64],
    feature: NDArray[np.int32],
    threshold: NDArray[np.float64],
    left: NDArray[np.int32],
    right: NDArray[np.int32],
    leaf_id: NDArray[np.int32],
    missing_left: NDArray[np.bool_],
    cat_offsets: NDArray[np.int64],
    cat_values: NDArray[np.float64],
    trees: NDArray[np.int64],
    values: NDArray[np.float64],
    baseline: NDArray[np.float64],
) -> NDArray[np.float64]: ...
def tree_shap(
    x: NDArray[np.float64],
    feature: NDArray[np.int32],
    threshold: NDArray[np.float64],
    left: NDArray[np.int32],
    right: NDArray[np.int32],
    leaf_id: NDArray[np.int32],
    missing_left: NDArray[np.bool_],
    cat_offsets: NDArray[np.int64],
    cat_values: NDArray[np.float64],
    trees: NDArray[np.int64],
    values: NDArray[np.float64],
    counts: NDArray[np.int64],
    n_outputs: SupportsIndex,
) -> NDArray[np.float64]: ...
def tree_shap_linear(
    x: NDArray[np.float64],
    z: NDArray[np.float64],
    z_columns: NDArray[np.int64],
    feature: NDArray[np.int32],
    threshold: NDArray[np.float64],
    left: NDArray[np.int32],
    right: NDArray[np.int32],
    leaf_id: NDArray[np.int32],
    missing_left: NDArray[np.bool_],
    cat_offsets: NDArray[np.int64],
    cat_values: NDArray[np.float64],
    trees: NDArray[np.int64],
    values: NDArray[np.float64],
    weights: NDArray[np.float64],
    z_min: NDArray[np.float64],
    z_max: NDArray[np.float64],
    z_mean: NDArray[np.float64],
    counts: NDArray[np.int64],
    n_outputs: SupportsIndex,
) -> NDArray[np.float64]: ...
def tree_shap_interactions(
    x: NDArray[np.float64],
    feature: NDArray[np.int32],
    threshold: NDArray[np.float64],
    left: NDArray[np.int32],
    right: NDArray[np.int32],
    leaf_id: NDArray[np.int32],
    missing_left: NDArray[np.bool_],
    cat_offsets: NDArray[np.int64],
    cat_values: NDArray[np.float64],
    trees: NDArray[np.int64],
    values: NDArray[np.float64],
    counts: NDArray[np.int64],
    n_outputs: SupportsIndex,
) -> NDArray[np.float64]: ...
