"""vardelmoss: histogram gradient-boosted trees on native kernels.

    from vardelmoss import VardelmossRegressor, VardelmossClassifier, load

The estimators follow scikit-learn's conventions (scikit-learn itself is
optional). ``model.save(path)`` writes a model file; ``load(path)`` reads it.
"""

from .estimators import VardelmossClassifier, VardelmossRegressor, load

__all__ = ["VardelmossClassifier", "VardelmossRegressor", "load"]
__version__ = "0.1.0"
