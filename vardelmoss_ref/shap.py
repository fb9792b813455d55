"""Path-dependent TreeSHAP (Lundberg et al., 2020, "From local explanations
to global understanding with explainable AI for trees", Algorithm 2) of a
forest of constant-leaf or linear-leaf trees, in plain Python floats: every addition,
product and quotient in the native kernel's order, so the results are
bitwise the kernel's. Inputs are assumed valid (the kernel tests them)."""

from __future__ import annotations

import numpy as np


def _ratios(deepest):
    """Per path depth d and position k: (k + 1) / n, (d - k) / n, n / (k + 1)
    and n / (d - k) (0 for k = d), n = d + 1."""
    table = {}
    for d in range(deepest + 2):
        n = float(d + 1)
        for k in range(d + 1):
            table[d, k] = (float(k + 1) / n, float(d - k) / n, n / float(k + 1), n / float(d - k) if d > k else 0.0)
    return table


def _extend(path, depth, zero, one, feature, r):
    path[depth] = [feature, zero, one, 1.0 if depth == 0 else 0.0]
    for k in range(depth - 1, -1, -1):
        q = r[depth, k]
        path[k + 1][3] += one * path[k][3] * q[0]
        path[k][3] = zero * path[k][3] * q[1]


def _unwind(path, depth, index, r):
    one, zero = path[index][2], path[index][1]
    following = path[depth][3]
    for k in range(depth - 1, -1, -1):
        q = r[depth, k]
        if one != 0.0:
            kept = path[k][3]
            path[k][3] = following * q[2]
            following = kept - path[k][3] * zero * q[1]
        else:
            path[k][3] = path[k][3] * q[3] / zero
    for k in range(index, depth):
        path[k][0], path[k][1], path[k][2] = path[k + 1][0], path[k + 1][1], path[k + 1][2]


def _leaf_terms(path, depth, value, fraction, r, phi):
    """A leaf's terms, as the kernel computes them: a path element's ``one``
    is 0 or 1, so the unwound sum of an element with one = 1 is a chain of
    products, and of one with one = 0 a shared sum over its zero share."""
    cold_sum = 0.0
    for k in range(depth - 1, -1, -1):
        cold_sum += path[k][3] * r[depth, k][3]
    for i in range(1, depth + 1):
        one, zero = path[i][2], path[i][1]
        following, total = path[depth][3], 0.0
        for k in range(depth - 1, -1, -1):
            q = r[depth, k]
            w = following * q[2]
            total += w
            following = path[k][3] - w * zero * q[1]
        total = total if one != 0.0 else cold_sum / zero
        phi[path[i][0]] += total * (one - zero) * value * fraction


def _clamp(x, lo, hi):
    if lo > x:
        x = lo
    if hi < x:
        x = hi
    return x


def _linear_terms(tree, lin, z, leaf, path, depth, fraction, r, phi):
    """A linear leaf's terms beyond its value at its mean Z: per nonzero
    weight, the path with one more element (zero 0, one 1), merged into its
    column's element when the path splits on it."""
    base = tree["first_value"] + leaf
    for j in range(lin["d"]):
        w = lin["weights"][base][j]
        if w == 0.0:
            continue
        column = lin["columns"][j]
        top, at = depth, 1
        while at <= depth and path[at][0] != column:
            at += 1
        if at <= depth and path[at][2] == 0.0:
            continue
        spare = _Grow()
        for k in range(depth + 1):
            spare[k] = list(path[k])
        if at <= depth:
            _unwind(spare, depth, at, r)
            top -= 1
        _extend(spare, top + 1, 0.0, 1.0, column, r)
        delta = w * (_clamp(z[j], lin["z_min"][base][j], lin["z_max"][base][j]) - lin["z_mean"][base][j])
        _leaf_terms(spare, top + 1, delta, fraction, r, phi)


def _goes_left(tree, node, row):
    value = row[tree["feature"][node]]
    if value != value:
        return bool(tree["missing_left"][node])
    lo, hi = tree["cat_offsets"][node], tree["cat_offsets"][node + 1]
    if hi > lo:
        return value in tree["cat_values"][lo:hi]
    return value <= tree["threshold"][node]


def _descend(tree, row, r, phi, node, buffer, parent, depth, zero, one, feature, cond=(0, -1), fraction=1.0,
             linear=None):
    if fraction == 0.0:
        return
    start = parent + depth + 1
    for k in range(depth + 1):
        buffer[start + k] = list(buffer[parent + k])
    path = _View(buffer, start)
    sign, held = cond
    if sign == 0 or held != feature:
        _extend(path, depth, zero, one, feature, r)
    leaf = tree["leaf_id"][node]
    if leaf >= 0:
        _leaf_terms(path, depth, tree["values"][leaf], fraction, r, phi)
        if linear is not None:
            _linear_terms(tree, linear[0], linear[1], leaf, path, depth, fraction, r, phi)
        return
    left = _goes_left(tree, node, row)
    hot, cold = (tree["left"][node], tree["right"][node]) if left else (tree["right"][node], tree["left"][node])
    hot_zero, cold_zero = tree["share"][hot], tree["share"][cold]
    in_zero = in_one = 1.0
    split = tree["feature"][node]
    at = 1
    while at <= depth and path[at][0] != split:
        at += 1
    if at <= depth:
        in_zero, in_one = path[at][1], path[at][2]
        _unwind(path, depth, at, r)
        depth -= 1
    hot_fraction = cold_fraction = fraction
    if sign != 0 and split == held:
        if sign > 0:
            cold_fraction = 0.0
        else:
            hot_fraction *= hot_zero
            cold_fraction *= cold_zero
        depth -= 1
    _descend(tree, row, r, phi, hot, buffer, start, depth + 1, hot_zero * in_zero, in_one, split, cond, hot_fraction,
             linear)
    _descend(tree, row, r, phi, cold, buffer, start, depth + 1, cold_zero * in_zero, 0.0, split, cond,
             cold_fraction, linear)


class _View:
    """The path that starts at ``start`` of the shared buffer."""

    def __init__(self, buffer, start):
        self.buffer, self.start = buffer, start

    def __getitem__(self, k):
        return self.buffer[self.start + k]

    def __setitem__(self, k, value):
        self.buffer[self.start + k] = value


def _forest(trees, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values, values, counts):
    n_nodes, n_values = len(leaf_id), len(values)
    forest = []
    for t in range(len(trees)):
        first, value, output = (int(v) for v in trees[t])
        end = int(trees[t + 1][0]) if t + 1 < len(trees) else n_nodes
        value_end = int(trees[t + 1][1]) if t + 1 < len(trees) else n_values
        part = slice(first, end)
        forest.append((output, {
            "feature": feature[part].tolist(), "threshold": threshold[part].tolist(), "left": left[part].tolist(),
            "right": right[part].tolist(), "leaf_id": leaf_id[part].tolist(),
            "missing_left": missing_left[part].tolist(), "cat_offsets": cat_offsets[first:end + 1].tolist(),
            "cat_values": cat_values.tolist(), "counts": counts[part].tolist(),
            "values": values[value:value_end].tolist(), "first_value": value}))
        tree = forest[-1][1]
        tree["share"] = [1.0] * (end - first)
        for i, leaf in enumerate(tree["leaf_id"]):
            if leaf < 0:
                for child in (tree["left"][i], tree["right"][i]):
                    tree["share"][child] = float(tree["counts"][child]) / float(tree["counts"][i])
    return forest, _ratios(max((_depth(tree) for _, tree in forest), default=0) + 1)


def _explain_row(forest, ratios, row, phi, cond=(0, -1)):
    """Every tree's terms for one row, added to ``phi`` (per output, a list per feature)."""
    for output, tree in forest:
        _descend(tree, row, ratios, phi[output], 0, _Grow(), 0, 0, 1.0, 1.0, -1, cond)


#: Trees are tabulated (every leaf's terms per pattern of its path's
#: features) while the forest's tables (terms and path splits) stay within
#: this many entries and each leaf's path within this many features, as the
#: kernel does.
TABLE_BUDGET = 1 << 24
MAX_PATH_FEATURES = 12


def _leaf_paths(tree, node=0, above=()):
    if tree["leaf_id"][node] >= 0:
        return [(node, list(above))]
    out = []
    for left in (True, False):
        child = tree["left"][node] if left else tree["right"][node]
        out += _leaf_paths(tree, child, (*above, (node, left)))
    return out


def _tabulate(tree, ratios, budget, lin=None):
    """(leaves, the budget left), or None when the tables would pass it. A
    leaf: its value index, its path features, its splits (node, way,
    feature element), terms[pattern][element] and its linear tables: per
    nonzero weight, (Z column, element or m, terms[pattern][element])."""
    paths = _leaf_paths(tree)
    size = 0
    prepared = []
    for node, splits in paths:
        features, marked = [], []
        for split_node, left in splits:
            f = tree["feature"][split_node]
            if f not in features:
                features.append(f)
            marked.append((split_node, left, features.index(f)))
        m = len(features)
        if m > MAX_PATH_FEATURES:
            return None
        size += (1 << m) * m + len(marked)
        if lin is not None:
            weights = lin["weights"][tree["first_value"] + tree["leaf_id"][node]]
            size += sum((1 << m) * (m + 1) for w in weights if w != 0.0)
        if size > budget:
            return None
        prepared.append((node, features, marked))
    leaves = []
    for node, features, marked in prepared:
        m = len(features)
        zero = [1.0] * m
        for split_node, left, element in marked:
            zero[element] *= tree["share"][tree["left"][split_node] if left else tree["right"][split_node]]
        terms = []
        for pattern in range(1 << m):
            path = _Grow()
            _extend(path, 0, 1.0, 1.0, -1, ratios)
            for i in range(m):
                _extend(path, i + 1, zero[i], 1.0 if (pattern >> i) & 1 else 0.0, i + 1, ratios)
            out = [0.0] * (m + 1)
            _leaf_terms(path, m, 1.0, 1.0, ratios, out)
            terms.append(out[1:])
        linear = []
        leaf = tree["leaf_id"][node]
        for j in range(lin["d"] if lin is not None else 0):
            if lin["weights"][tree["first_value"] + leaf][j] == 0.0:
                continue
            column = lin["columns"][j]
            element = features.index(column) if column in features else m
            own = []
            for pattern in range(1 << m):
                out = [0.0] * (m + 2)
                if element == m or (pattern >> element) & 1:
                    path = _Grow()
                    _extend(path, 0, 1.0, 1.0, -1, ratios)
                    for i in range(m):
                        _extend(path, i + 1, 0.0 if i == element else zero[i], 1.0 if (pattern >> i) & 1 else 0.0,
                                i + 1, ratios)
                    depth = m + 1 if element == m else m
                    if element == m:
                        _extend(path, depth, 0.0, 1.0, m + 1, ratios)
                    _leaf_terms(path, depth, 1.0, 1.0, ratios, out)
                own.append(out[1:])
            linear.append((j, element, own))
        leaves.append((leaf, features, marked, terms, linear))
    return leaves, budget - size


def _tabulated_row(tree, leaves, row, phi, linear=None):
    ways = [_goes_left(tree, i, row) if leaf < 0 else False for i, leaf in enumerate(tree["leaf_id"])]
    for leaf, features, marked, terms, linear_tables in leaves:
        pattern = (1 << len(features)) - 1
        for node, left, element in marked:
            if ways[node] != left:
                pattern &= ~(1 << element)
        value = tree["values"][leaf]
        for i, f in enumerate(features):
            phi[f] += terms[pattern][i] * value
        m = len(features)
        for j, element, own in linear_tables:
            if element < m and not (pattern >> element) & 1:
                continue
            lin, z = linear
            at = tree["first_value"] + leaf
            delta = lin["weights"][at][j] * (_clamp(z[j], lin["z_min"][at][j], lin["z_max"][at][j])
                                             - lin["z_mean"][at][j])
            for i, f in enumerate(features):
                phi[f] += own[pattern][i] * delta
            if element == m:
                phi[lin["columns"][j]] += own[pattern][m] * delta


def tree_shap(x, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values, trees, values,
              counts, n_outputs, lin=None, z=None):
    """(n_rows, n_outputs, n_features) contributions, as the trainer's tree_shap."""
    x = np.asarray(x, dtype=np.float64)
    forest, ratios = _forest(trees, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values,
                             values, counts)
    budget, tables = TABLE_BUDGET, []
    for _, tree in forest:
        found = _tabulate(tree, ratios, budget, lin)
        tables.append(None if found is None else found[0])
        budget = budget if found is None else found[1]
    out = np.zeros((len(x), int(n_outputs), x.shape[1]))
    for i in range(len(x)):
        row = x[i].tolist()
        linear = None if lin is None else (lin, z[i].tolist())
        phi = [[0.0] * x.shape[1] for _ in range(int(n_outputs))]
        for (output, tree), table in zip(forest, tables, strict=True):
            if table is None:
                _descend(tree, row, ratios, phi[output], 0, _Grow(), 0, 0, 1.0, 1.0, -1, linear=linear)
            else:
                _tabulated_row(tree, table, row, phi[output], linear)
        out[i] = phi
    return out


def tree_shap_linear(x, z, z_columns, feature, threshold, left, right, leaf_id, missing_left, cat_offsets,
                     cat_values, trees, values, weights, z_min, z_max, z_mean, counts, n_outputs):
    """(n_rows, n_outputs, n_features) contributions of linear-leaf trees, as
    the trainer's tree_shap_linear."""
    lin = {"d": len(z_columns), "columns": [int(c) for c in z_columns], "weights": np.asarray(weights).tolist(),
           "z_min": np.asarray(z_min).tolist(), "z_max": np.asarray(z_max).tolist(),
           "z_mean": np.asarray(z_mean).tolist()}
    return tree_shap(x, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values, trees,
                     values, counts, n_outputs, lin, np.asarray(z, dtype=np.float64))


def tree_shap_interactions(x, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values,
                           trees, values, counts, n_outputs):
    """(n_rows, n_outputs, n_features, n_features) interaction values, as the
    trainer's tree_shap_interactions."""
    x = np.asarray(x, dtype=np.float64)
    forest, ratios = _forest(trees, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values,
                             values, counts)
    k, m = int(n_outputs), x.shape[1]
    used = {f for _, tree in forest for f, leaf in zip(tree["feature"], tree["leaf_id"], strict=True) if leaf < 0}
    out = np.zeros((len(x), k, m, m))
    for r in range(len(x)):
        row = x[r].tolist()
        plain = [[0.0] * m for _ in range(k)]
        _explain_row(forest, ratios, row, plain)
        phi = [[[0.0] * m for _ in range(m)] for _ in range(k)]
        for i in range(m):
            if i not in used:
                continue
            on, off = [[0.0] * m for _ in range(k)], [[0.0] * m for _ in range(k)]
            _explain_row(forest, ratios, row, on, (1, i))
            _explain_row(forest, ratios, row, off, (-1, i))
            for o in range(k):
                for j in range(m):
                    if j != i:
                        phi[o][i][j] = (on[o][j] - off[o][j]) / 2.0
        for o in range(k):
            for i in range(m):
                rest = plain[o][i]
                for j in range(m):
                    if j != i:
                        rest -= phi[o][i][j]
                phi[o][i][i] = rest
        out[r] = phi
    return out


def _depth(tree):
    level = [0] * len(tree["leaf_id"])
    for i, leaf in enumerate(tree["leaf_id"]):
        if leaf < 0:
            for child in (tree["left"][i], tree["right"][i]):
                level[child] = max(level[child], level[i] + 1)
    return max(level, default=0)


class _Grow(list):
    """A path buffer that grows as deep descents need it."""

    def __getitem__(self, k):
        if k >= len(self):
            self.extend([0, 0.0, 0.0, 0.0] for _ in range(k + 1 - len(self)))
        return super().__getitem__(k)

    def __setitem__(self, k, value):
        if k >= len(self):
            self.extend([0, 0.0, 0.0, 0.0] for _ in range(k + 1 - len(self)))
        super().__setitem__(k, value)
