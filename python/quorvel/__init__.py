"""Quorvel: attentive gradient-boosted decision trees.

The estimators (:class:`QuorvelRegressor`, :class:`QuorvelClassifier`,
:class:`QuorvelRanker`) follow scikit-learn's conventions; :func:`train`
and :class:`Booster` are the plain training interface. Both sit on the
extension module ``_quorvel``.
"""

from importlib.metadata import PackageNotFoundError, version

from . import callback, export
from .booster import Booster, train
from .plotting import plot_contributions, plot_importance, plot_metric, plot_token_contributions
from .sklearn import QuorvelClassifier, QuorvelRanker, QuorvelRegressor

try:
    __version__ = version("quorvel")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0"

__all__ = [
    "Booster",
    "QuorvelClassifier",
    "QuorvelRanker",
    "QuorvelRegressor",
    "__version__",
    "callback",
    "plot_contributions",
    "plot_importance",
    "plot_metric",
    "plot_token_contributions",
    "train",
]
