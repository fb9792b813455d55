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
    #: For a loss without a useful hessian, the quantile of a leaf's
    #: residuals that is its value (set after the tree is grown).
    leaf_quantile: float | None = None

    def baseline_parts(self, y: F64, weight: F64 | None) -> F64:
        return weighted_sum(y, weight)

    def baseline_from(self, parts: F64) -> F64:
        raise NotImplementedError

    def merge_parts(self, parts: list[F64]) -> F64:
        """The baseline parts of row shards as those of their union."""
        out = np.array(parts[0], dtype=np.float64, copy=True)
        for p in parts[1:]:
            out += p
        return out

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

    def check_target(self, y: F64, name: str) -> None:
        """Raises ValueError when ``y`` holds values outside the loss's domain."""

    def response(self, raw: F64) -> F64:
        """A regression's predictions from its raw scores."""
        return raw

    def __call__(self, raw: F64, y: F64, weight: F64 | None = None) -> float:
        parts = weighted_sum(self.row_losses(raw, y), weight)
        return float(parts[0] / parts[1])


class _UnitHessian(Loss):
    """A loss whose hessian is taken as 1 per row (times its weight)."""

    def _gradient(self, raw: F64, y: F64) -> F64:
        raise NotImplementedError

    def gradients(self, raw: F64, y: F64, weight: F64 | None) -> tuple[F64, F64]:
        grad = self._gradient(raw, y)
        if weight is None:
            # A read-only view of ones: most fits never read the hessian
            # (see unit_hessian), and a full array would cost a pass.
            return grad, np.broadcast_to(np.float64(1.0), grad.shape)
        return grad * weight, np.broadcast_to(weight, grad.shape).copy()

    def unit_hessian(self, weight: F64 | None) -> bool:
        return weight is None


class SquaredError(_UnitHessian):
    """Half the squared error, so that the gradient is the residual and the
    hessian 1; reported as the mean squared error."""

    name = "squared_error"

    def baseline_from(self, parts: F64) -> F64:
        return np.array([parts[0] / parts[1]])

    def _gradient(self, raw: F64, y: F64) -> F64:
        return raw - y

    def row_losses(self, raw: F64, y: F64) -> F64:
        return (raw[0] - y) ** 2


def weighted_quantile(values: F64, weight: F64 | None, q: float) -> float:
    """The smallest value whose share of the weight at or below it reaches
    ``q`` (the inverted distribution function): a selection, so shards
    concatenated in any order give the same value but at ties of rounding."""
    order = np.argsort(values, kind="stable")
    cum = np.cumsum(np.ones(len(values)) if weight is None else weight[order])
    at = min(int(np.searchsorted(cum, q * cum[-1], side="left")), len(values) - 1)
    return float(values[order][at])


class _QuantileStart(_UnitHessian):
    """A loss whose first score is a weighted quantile of ``y``: no sum, so
    the baseline parts are the values and their weights, concatenated."""

    start_quantile = 0.5

    def baseline_parts(self, y: F64, weight: F64 | None) -> F64:
        return np.stack((y, np.ones(len(y)) if weight is None else weight))

    def merge_parts(self, parts: list[F64]) -> F64:
        return np.concatenate(parts, axis=1)

    def baseline_from(self, parts: F64) -> F64:
        return np.array([weighted_quantile(parts[0], parts[1], self.start_quantile)])


class Quantile(_QuantileStart):
    """The pinball loss of the ``alpha`` quantile ("absolute_error": the
    median, reported as the mean absolute error). Its hessian is zero, so
    trees split on the gradients with a hessian of one, as scikit-learn
    does, and each leaf then takes the quantile of its rows' residuals."""

    def __init__(self, alpha: float, name: str = "quantile") -> None:
        self.leaf_quantile = self.start_quantile = alpha
        self.name = name

    def _gradient(self, raw: F64, y: F64) -> F64:
        return np.where(y > raw, -self.start_quantile, 1.0 - self.start_quantile)

    def row_losses(self, raw: F64, y: F64) -> F64:
        q, diff = self.start_quantile, y - raw[0]
        scale = 2.0 if self.name == "absolute_error" else 1.0  # |d|, not half of it
        return scale * np.maximum(q * diff, (q - 1.0) * diff)


class Huber(_QuantileStart):
    """Squared error for residuals up to ``delta``, absolute error beyond:
    the gradient is the residual clipped at ``delta`` and the hessian 1
    (as LightGBM's huber), so a leaf takes the mean clipped residual and
    an outlier pulls at most ``delta``. The first score is the median."""

    name = "huber"

    def __init__(self, delta: float) -> None:
        self.delta = delta

    def _gradient(self, raw: F64, y: F64) -> F64:
        return np.clip(raw - y, -self.delta, self.delta)

    def row_losses(self, raw: F64, y: F64) -> F64:
        r = np.abs(y - raw[0])
        return np.where(r <= self.delta, 0.5 * r * r, self.delta * (r - 0.5 * self.delta))


class _LogLink(Loss):
    """A loss on the log of the mean (a generalised linear model's log
    link): raw scores are log-means, predictions their exponential. The
    per-row terms drop every part that depends on ``y`` alone."""

    nonnegative = True  # else positive

    def check_target(self, y: F64, name: str) -> None:
        bad = y < 0 if self.nonnegative else y <= 0
        if bad.any():
            need = "non-negative" if self.nonnegative else "positive"
            raise ValueError(f"loss={self.name!r} needs {need} values of {name}; it holds {float(y[bad][0])!r}")

    def baseline_from(self, parts: F64) -> F64:
        mean = parts[0] / parts[1]
        if not mean > 0:
            raise ValueError(f"loss={self.name!r} needs a positive (weighted) mean of y; y is all zero")
        return np.array([np.log(mean)])

    def response(self, raw: F64) -> F64:
        return np.exp(raw)

    def gradients(self, raw: F64, y: F64, weight: F64 | None) -> tuple[F64, F64]:
        grad, hess = self._derivatives(raw, y)
        if weight is not None:
            grad, hess = grad * weight, hess * weight
        return grad, hess

    def _derivatives(self, raw: F64, y: F64) -> tuple[F64, F64]:
        raise NotImplementedError


class Poisson(_LogLink):
    """Half the Poisson deviance: counts, or rates with their exposure as
    the sample weight."""

    name = "poisson"

    def _derivatives(self, raw: F64, y: F64) -> tuple[F64, F64]:
        mu = np.exp(raw)
        return mu - y, mu

    def row_losses(self, raw: F64, y: F64) -> F64:
        return np.exp(raw[0]) - y * raw[0]


class Gamma(_LogLink):
    """Half the gamma deviance: positive amounts whose spread grows with
    their mean (costs, durations)."""

    name = "gamma"
    nonnegative = False

    def _derivatives(self, raw: F64, y: F64) -> tuple[F64, F64]:
        ratio = y * np.exp(-raw)
        return 1.0 - ratio, ratio

    def row_losses(self, raw: F64, y: F64) -> F64:
        return raw[0] + y * np.exp(-raw[0])


class Tweedie(_LogLink):
    """Half the Tweedie deviance of a ``power`` in [1, 2): a mass at zero
    and positive amounts (insurance claims); 1 is the Poisson loss. Outside
    [1, 2) the hessian can be negative and a Newton step would climb."""

    name = "tweedie"

    def __init__(self, power: float) -> None:
        self.power = power

    def _derivatives(self, raw: F64, y: F64) -> tuple[F64, F64]:
        p = self.power
        if p == 1.0:
            return Poisson()._derivatives(raw, y)
        a, b = np.exp((2.0 - p) * raw), y * np.exp((1.0 - p) * raw)
        return a - b, (2.0 - p) * a - (1.0 - p) * b

    def row_losses(self, raw: F64, y: F64) -> F64:
        p = self.power
        if p == 1.0:
            return Poisson().row_losses(raw, y)
        return np.exp((2.0 - p) * raw[0]) / (2.0 - p) - y * np.exp((1.0 - p) * raw[0]) / (1.0 - p)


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
