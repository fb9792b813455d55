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


def _mean(values: F64, weight: F64 | None) -> float:
    return float(np.average(values, weights=weight))


class Loss:
    name: str
    n_outputs: int = 1

    def baseline(self, y: F64, weight: F64 | None) -> F64:
        raise NotImplementedError

    def gradients(self, raw: F64, y: F64, weight: F64 | None) -> tuple[F64, F64]:
        raise NotImplementedError

    def __call__(self, raw: F64, y: F64, weight: F64 | None = None) -> float:
        raise NotImplementedError


class SquaredError(Loss):
    """Half the squared error, so that the gradient is the residual and the
    hessian 1; reported as the mean squared error."""

    name = "squared_error"

    def baseline(self, y: F64, weight: F64 | None) -> F64:
        return np.array([_mean(y, weight)])

    def gradients(self, raw: F64, y: F64, weight: F64 | None) -> tuple[F64, F64]:
        grad = raw - y
        if weight is None:
            return grad, np.ones_like(grad)
        return grad * weight, np.broadcast_to(weight, grad.shape).copy()

    def __call__(self, raw: F64, y: F64, weight: F64 | None = None) -> float:
        return _mean((raw[0] - y) ** 2, weight)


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

    def baseline(self, y: F64, weight: F64 | None) -> F64:
        p = np.clip(_mean(y, weight), _EPS, 1 - _EPS)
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

    def __call__(self, raw: F64, y: F64, weight: F64 | None = None) -> float:
        # log(1 + exp(-s)) for the true class's signed score s, stably.
        s = np.where(y > 0.5, raw[0], -raw[0])
        return _mean(np.logaddexp(0.0, -s), weight)


class MulticlassSoftmax(Loss):
    """Cross-entropy of K classes with one raw score (logit) per class."""

    name = "log_loss"

    def __init__(self, n_classes: int) -> None:
        self.n_outputs = n_classes

    def baseline(self, y: F64, weight: F64 | None) -> F64:
        freq = np.bincount(y.astype(np.int64), weights=weight, minlength=self.n_outputs)
        freq = np.clip(freq / freq.sum(), _EPS, None)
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

    def __call__(self, raw: F64, y: F64, weight: F64 | None = None) -> float:
        shifted = raw - raw.max(axis=0)
        log_norm = np.log(np.exp(shifted).sum(axis=0))
        picked = shifted[y.astype(np.int64), np.arange(raw.shape[1])]
        return _mean(log_norm - picked, weight)
