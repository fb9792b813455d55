"""vardelmoss: histogram gradient-boosted trees on native kernels.

    from vardelmoss import VardelmossRegressor, VardelmossClassifier, load

The estimators follow scikit-learn's conventions (scikit-learn itself is
optional). ``model.save(path)`` writes a model file; ``load(path)`` reads it.
"""

from typing import Any

__all__ = ["VardelmossClassifier", "VardelmossRegressor", "load"]
__version__ = "0.1.0"


def __getattr__(name: str) -> Any:
    # The estimators' module imports scikit-learn's base classes where it is
    # installed: it is imported when an estimator is first asked for, so
    # that importing the package alone stays light.
    if name in ("VardelmossClassifier", "VardelmossRegressor"):
        from . import estimators

        return getattr(estimators, name)
    if name == "load":
        from ._model_file import load

        return load
    raise AttributeError(f"module 'vardelmoss' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted([*globals(), *__all__])
