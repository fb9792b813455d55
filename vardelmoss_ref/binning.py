"""Training bin codes of a raw feature matrix, feature by feature.

Mirrors ``bin_columns`` of the internal ``_vardelmoss_trainer`` module. A
numeric feature's code is the number of its edges strictly below the value
(``np.searchsorted(edges, value, side="left")``); a categorical feature's code
is the code of the category the value equals (float64 ``==``, so -0.0 is 0.0).
NaN takes ``n_bins_per_feature[f]``, the missing bin. A categorical value that
is none of the feature's categories raises ``ValueError``.

Meant for well-formed bins; it does no range checking of its own.
"""

from __future__ import annotations

import numpy as np


def bin_columns(x, edge_offsets, edges, categorical_mask, categories, category_offsets, category_codes,
                n_bins_per_feature):
    n_rows, n_features = x.shape
    out = np.empty((n_features, n_rows), dtype=np.uint16)
    for f in range(n_features):
        col = x[:, f]
        missing = np.isnan(col)
        if categorical_mask[f]:
            cats = categories[category_offsets[f]:category_offsets[f + 1]]
            codes = category_codes[category_offsets[f]:category_offsets[f + 1]]
            pos = np.searchsorted(cats, col, side="left")
            known = pos < len(cats)
            known[known] = cats[pos[known]] == col[known]
            unseen = np.flatnonzero(~known & ~missing)
            if len(unseen):
                raise ValueError(f"row {unseen[0]} of feature {f} holds {col[unseen[0]]!r}, which is none of its "
                                 f"{len(cats)} categories")
            out[f] = np.where(known, codes[np.minimum(pos, len(cats) - 1)] if len(cats) else 0, 0)
        else:
            out[f] = np.searchsorted(edges[edge_offsets[f]:edge_offsets[f + 1]], col, side="left")
        out[f, missing] = n_bins_per_feature[f]
    return out
