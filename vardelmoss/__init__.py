"""vardelmoss: histogram gradient-boosted trees on native kernels.

    from vardelmoss import VardelmossRegressor, VardelmossClassifier, load

The estimators follow scikit-learn's conventions (scikit-learn itself is
optional). ``model.save(path)`` writes a model file; ``load(path)`` reads it.
"""

from ._model_file import load
from .estimators import VardelmossClassifier, VardelmossRegressor

__all__ = ["VardelmossClassifier", "VardelmossRegressor", "load"]
__version__ = "0.1.0"
