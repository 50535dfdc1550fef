"""Overhead of the quorvel package over the _quorvel module it wraps.

Fits 100,000 x 50 (float64 input, as users pass it) and predicts 10,000 rows
both ways with the same parameters, and prints the times and the overhead.
Targets: fit under 3%, predict under 10%.

    .venv/bin/python benchmarks/bench_package.py [--iterations N] [--repeats R]
"""

import argparse
import time

import numpy as np

import _quorvel
from quorvel import QuorvelRegressor


def best_of_alternating(repeats, first, second):
    """Best times of two calls run in turn, so load from other processes hits both alike."""
    times = ([], [])
    for _ in range(repeats):
        for fn, record in ((first, times[0]), (second, times[1])):
            start = time.perf_counter()
            fn()
            record.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--iterations", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--tier", type=int, default=2)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    X = rng.normal(size=(100_000, 50))
    y = X[:, 0] * 2.0 + X[:, 1] ** 2 - X[:, 2] * X[:, 3] + 0.1 * rng.normal(size=len(X))
    X_pred = X[:10_000].copy()

    params = {"objective": "regression", "num_iterations": str(args.iterations),
              "learning_rate": "0.1", "tier": str(args.tier)}
    model = QuorvelRegressor(n_estimators=args.iterations, learning_rate=0.1, tier=args.tier, verbose=0,
                             early_stopping=False)
    _quorvel.Booster.set_log_level(3)

    def native_fit():
        train = _quorvel.Dataset.build(X, y, params=params)
        booster = _quorvel.Booster(train, params)
        booster.train()
        return booster

    native = native_fit()
    model.fit(X, y)
    np.testing.assert_array_equal(model.predict(X_pred), native.predict(X_pred))

    fit_native, fit_package = best_of_alternating(args.repeats, native_fit, lambda: model.fit(X, y))
    predict_repeats = max(10, 5 * args.repeats)
    predict_native, predict_package = best_of_alternating(
        predict_repeats, lambda: native.predict(X_pred), lambda: model.predict(X_pred))

    def line(what, base, pkg, target):
        overhead = 100.0 * (pkg - base) / base
        verdict = "ok" if overhead < target else "OVER TARGET"
        print(f"{what:<28} _quorvel {base * 1e3:10.2f} ms   quorvel {pkg * 1e3:10.2f} ms   "
              f"overhead {overhead:+6.2f}% (target < {target:.0f}%: {verdict})")

    print(f"100,000 x 50, tier {args.tier}, {args.iterations} iterations, best of "
          f"{args.repeats} fits / {predict_repeats} predictions")
    line("fit", fit_native, fit_package, 3.0)
    line("predict 10,000 rows", predict_native, predict_package, 10.0)


if __name__ == "__main__":
    main()
