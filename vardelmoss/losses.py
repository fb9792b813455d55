"""Losses as objects: the first raw score, gradients and hessians, and the
loss itself.

Raw scores are output-major, ``(n_outputs, n_rows)``, so that each output's
gradient row is contiguous for the kernels. ``y`` is float64: the target, or
the class index for the classification losses. Sample weights scale both
gradient and hessian, so a weight of 2 counts as the row twice.
"""

from __future__ import annotations

import numpy as np

from ._backend import F64

# Probabilities are kept this far from 0 and 1 in the loss, where log(0)
# would otherwise turn one confident mistake into an infinite loss.
_EPS = 1e-15


def weighted_sum(values: F64, weight: F64 | None) -> F64:
    """The numerator and denominator of a (weighted) mean, as np.average
    forms them; sums of row shards add up to those of their union."""
    if weight is None:
        return np.array([values.sum(), float(len(values))])
    return np.array([np.multiply(values, weight).sum(), weight.sum()])


class Loss:
    """A loss from its per-row terms. The first raw score and the mean loss
    are built from additive parts, so that row shards can each compute their
    parts and one reduction gives what the whole data would."""

    name: str
    n_outputs: int = 1

    def baseline_parts(self, y: F64, weight: F64 | None) -> F64:
        return weighted_sum(y, weight)

    def baseline_from(self, parts: F64) -> F64:
        raise NotImplementedError

    def baseline(self, y: F64, weight: F64 | None) -> F64:
        return self.baseline_from(self.baseline_parts(y, weight))

    def gradients(self, raw: F64, y: F64, weight: F64 | None) -> tuple[F64, F64]:
        raise NotImplementedError

    def row_losses(self, raw: F64, y: F64) -> F64:
        raise NotImplementedError

    def unit_hessian(self, weight: F64 | None) -> bool:
        """True when every hessian ``gradients`` gives is exactly 1, so that
        histograms can count rows instead of reading them."""
        return False

    def __call__(self, raw: F64, y: F64, weight: F64 | None = None) -> float:
        parts = weighted_sum(self.row_losses(raw, y), weight)
        return float(parts[0] / parts[1])


class SquaredError(Loss):
    """Half the squared error, so that the gradient is the residual and the
    hessian 1; reported as the mean squared error."""

    name = "squared_error"

    def baseline_from(self, parts: F64) -> F64:
        return np.array([parts[0] / parts[1]])

    def gradients(self, raw: F64, y: F64, weight: F64 | None) -> tuple[F64, F64]:
        grad = raw - y
        if weight is None:
            # A read-only view of ones: most fits never read the hessian
            # (see unit_hessian), and a full array would cost a pass.
            return grad, np.broadcast_to(np.float64(1.0), grad.shape)
        return grad * weight, np.broadcast_to(weight, grad.shape).copy()

    def row_losses(self, raw: F64, y: F64) -> F64:
        return (raw[0] - y) ** 2

    def unit_hessian(self, weight: F64 | None) -> bool:
        return weight is None


def _sigmoid(raw: F64) -> F64:
    # Two branches so that exp never overflows.
    out = np.empty_like(raw)
    pos = raw >= 0
    out[pos] = 1.0 / (1.0 + np.exp(-raw[pos]))
    e = np.exp(raw[~pos])
    out[~pos] = e / (1.0 + e)
    return out


class BinaryLogistic(Loss):
    """Log-loss of two classes with one raw score, the log-odds of class 1."""

    name = "log_loss"

    def baseline_from(self, parts: F64) -> F64:
        p = np.clip(parts[0] / parts[1], _EPS, 1 - _EPS)
        return np.array([np.log(p / (1 - p))])

    def gradients(self, raw: F64, y: F64, weight: F64 | None) -> tuple[F64, F64]:
        p = _sigmoid(raw)
        grad, hess = p - y, p * (1.0 - p)
        if weight is not None:
            grad, hess = grad * weight, hess * weight
        return grad, hess

    def probabilities(self, raw: F64) -> F64:
        p = _sigmoid(raw[0])
        return np.stack([1.0 - p, p])

    def row_losses(self, raw: F64, y: F64) -> F64:
        # log(1 + exp(-s)) for the true class's signed score s, stably.
        s = np.where(y > 0.5, raw[0], -raw[0])
        return np.logaddexp(0.0, -s)


class MulticlassSoftmax(Loss):
    """Cross-entropy of K classes with one raw score (logit) per class."""

    name = "log_loss"

    def __init__(self, n_classes: int) -> None:
        self.n_outputs = n_classes

    def baseline_parts(self, y: F64, weight: F64 | None) -> F64:
        # Weighted class counts; float even without weights, so that they add like sums.
        return np.bincount(y.astype(np.int64), weights=weight, minlength=self.n_outputs).astype(np.float64)

    def baseline_from(self, parts: F64) -> F64:
        freq = np.clip(parts / parts.sum(), _EPS, None)
        return np.log(freq) - np.log(freq).mean()

    def probabilities(self, raw: F64) -> F64:
        e = np.exp(raw - raw.max(axis=0))
        return e / e.sum(axis=0)

    def gradients(self, raw: F64, y: F64, weight: F64 | None) -> tuple[F64, F64]:
        p = self.probabilities(raw)
        grad = p.copy()
        grad[y.astype(np.int64), np.arange(raw.shape[1])] -= 1.0
        hess = p * (1.0 - p)
        if weight is not None:
            grad, hess = grad * weight, hess * weight
        return grad, hess

    def row_losses(self, raw: F64, y: F64) -> F64:
        shifted = raw - raw.max(axis=0)
        log_norm = np.log(np.exp(shifted).sum(axis=0))
        picked = shifted[y.astype(np.int64), np.arange(raw.shape[1])]
        return log_norm - picked
