"""scikit-learn's estimator base classes when it is installed, stand-ins
with the same protocol otherwise.

With scikit-learn the estimators are its ``BaseEstimator`` and mixins, so
its tools (``clone``, pipelines, searches, ``check_estimator``) treat them
as their own. Without it, the stand-ins give the part of the protocol the
estimators' users rely on: ``get_params``, ``set_params`` and a ``repr`` of
the parameters that differ from their defaults. Only the estimators'
module imports this one, so ``import vardelmoss`` alone never imports
scikit-learn.
"""

from __future__ import annotations

import inspect
from typing import Any

try:
    from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
except ImportError:

    class BaseEstimator:  # type: ignore[no-redef]
        """The parameter protocol: every ``__init__`` argument is an attribute."""

        @classmethod
        def _get_param_names(cls) -> list[str]:
            sig = inspect.signature(cls.__init__)
            return sorted(p.name for p in sig.parameters.values() if p.name != "self" and p.kind != p.VAR_KEYWORD)

        def get_params(self, deep: bool = True) -> dict[str, Any]:
            return {name: getattr(self, name) for name in self._get_param_names()}

        def set_params(self, **params: Any) -> Any:
            valid = self._get_param_names()
            for name, value in params.items():
                if name not in valid:
                    raise ValueError(f"Invalid parameter {name!r} for estimator {type(self).__name__}. Valid "
                                     f"parameters are: {valid!r}.")
                setattr(self, name, value)
            return self

        def __repr__(self) -> str:
            defaults = {p.name: p.default for p in inspect.signature(type(self).__init__).parameters.values()}
            changed = [f"{k}={v!r}" for k, v in self.get_params().items()
                       if not (isinstance(v, type(defaults.get(k))) and _same(v, defaults.get(k)))]
            return f"{type(self).__name__}({', '.join(changed)})"

    class RegressorMixin:  # type: ignore[no-redef]
        _estimator_type = "regressor"

    class ClassifierMixin:  # type: ignore[no-redef]
        _estimator_type = "classifier"


def _same(a: Any, b: Any) -> bool:
    try:
        return bool(a == b) and type(a) is type(b)
    except (TypeError, ValueError):
        return False


__all__ = ["BaseEstimator", "ClassifierMixin", "RegressorMixin"]
