"""scikit-learn's own estimator checks on the regressor and the classifier."""

import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

from quorvel import QuorvelClassifier, QuorvelRegressor

SMALL = dict(n_estimators=20, learning_rate=0.2, num_leaves=7, gate_num_leaves=7,
             min_child_samples=5, num_tokens=4, verbose=0)

EXPECTED_FAILED = {
    "check_sample_weight_equivalence_on_dense_data":
        "bin bounds and min_child_samples count rows, so a weight of 2 is not a repeated row",
}


def expected_failed(estimator):
    return EXPECTED_FAILED


CHECKS = parametrize_with_checks(
    [cls(tier=tier, **SMALL) for cls in (QuorvelRegressor, QuorvelClassifier) for tier in (0, 2)]
    + [QuorvelClassifier(tier=0, class_weight="balanced", **SMALL)],
    expected_failed_checks=expected_failed,
)
# The scikit-learn releases for Python 3.10 hand pytest a generator of cases,
# which pytest 9 deprecates (an error here); a list serves every release.
ARGNAMES, CASES = CHECKS.args


@pytest.mark.parametrize(ARGNAMES, list(CASES), **CHECKS.kwargs)
def test_sklearn_compatible(estimator, check):
    check(estimator)
