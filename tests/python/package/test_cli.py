"""The quorvel command: train, predict and info on CSV files, and its errors."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import quorvel
from quorvel import cli

KINDS = ["red", "green", "blue", "teal"]


def write_frames(tmp_path):
    """A training and a new CSV with a string category column and missing values of both spellings."""
    rng = np.random.default_rng(0)

    def frame(n):
        kind = rng.choice(KINDS, size=n).astype(object)
        x = rng.normal(size=n)
        z = rng.normal(size=n)
        y = (x + np.array([KINDS.index(k) for k in kind]) - 1.5 > 0).astype(int)
        df = pd.DataFrame({"x": x, "kind": kind, "z": z, "y": y})
        df.loc[rng.random(n) < 0.05, "kind"] = None
        return df

    train, new = frame(400), frame(50)
    train.to_csv(tmp_path / "train.csv", index=False)  # None is written as an empty field
    text = new.to_csv(index=False, na_rep="NaN")       # here as NaN
    (tmp_path / "new.csv").write_text(text)
    return train, new


def run(*args):
    """The installed console script, as a user runs it."""
    exe = Path(sys.executable).with_name("quorvel")
    return subprocess.run([str(exe), *map(str, args)], capture_output=True, text=True)


def test_round_trip_predicts_as_the_package(tmp_path):
    train_frame, new = write_frames(tmp_path)
    params = ["objective=binary", "num_iterations=12", "tier=0", "token_num_leaves=7", "learning_rate=0.3"]
    done = run("train", "--data", tmp_path / "train.csv", "--label", "y", "--valid", tmp_path / "new.csv",
               "--categorical", "kind", *params, "--out", tmp_path / "m.qvgb")
    assert done.returncode == 0, done.stderr
    assert "12/12" in done.stderr  # progress

    X = train_frame.drop(columns=["y"]).assign(kind=lambda d: d["kind"].astype("category"))
    X_new = new.drop(columns=["y"]).assign(kind=lambda d: d["kind"].astype("category"))
    booster = quorvel.train(dict(objective="binary", num_iterations=12, tier=0, token_num_leaves=7,
                                 learning_rate=0.3), X, train_frame["y"].to_numpy(float),
                            categorical_features=["kind"], eval_set=[(X_new, new["y"].to_numpy(float))],
                            verbose=0)
    for kind, expected in [("raw", booster.predict(X_new)), ("proba", booster.predict_proba(X_new)),
                           ("contrib", booster.predict_contrib(X_new)[1]),
                           ("feature", booster.predict_contributions(X_new, kind="feature"))]:
        out = tmp_path / f"{kind}.csv"
        done = run("predict", "--model", tmp_path / "m.qvgb", "--data", tmp_path / "new.csv", "--kind", kind,
                   "--out", out)
        assert done.returncode == 0, done.stderr
        got = pd.read_csv(out, **cli.exact_floats(pd)).to_numpy()
        np.testing.assert_array_equal(got, expected.reshape(len(new), -1))  # every bit, through repr
    assert list(pd.read_csv(tmp_path / "feature.csv").columns) == ["x", "kind", "z", "bias"]

    info = run("info", tmp_path / "m.qvgb")
    assert info.returncode == 0, info.stderr
    assert "iterations:     12" in info.stdout
    assert "covers:         yes" in info.stdout
    assert "feature names:  x, kind, z" in info.stdout
    assert "categories of kind: blue, green, red, teal" in info.stdout


@pytest.mark.parametrize("args, message", [
    # a file that is not there, and one that is no model
    (["predict", "--model", "{tmp}/none.qvgb", "--data", "{tmp}/train.csv"], "no such model file"),
    (["info", "{tmp}/train.csv"], "bad magic"),
    (["train", "--data", "{tmp}/none.csv", "--label", "y", "--out", "{tmp}/m.qvgb"], "none.csv: no such file"),
    # columns: the label, a categorical column, text in a numeric column
    (["train", "--data", "{tmp}/train.csv", "--label", "w", "--categorical", "kind", "--out", "{tmp}/m.qvgb"],
     "no label column 'w'"),
    (["train", "--data", "{tmp}/train.csv", "--label", "y", "--categorical", "q", "--out", "{tmp}/m.qvgb"],
     "names the column 'q'"),
    (["train", "--data", "{tmp}/train.csv", "--label", "y", "--out", "{tmp}/m.qvgb"],
     "column 'kind' is not numeric (line 2: "),
    # parameters
    (["train", "--data", "{tmp}/train.csv", "--label", "y", "--categorical", "kind", "--out", "{tmp}/m.qvgb",
      "objective=binary", "tier=two"], "parameter tier='two' is not of type int"),
    (["train", "--data", "{tmp}/train.csv", "--label", "y", "--categorical", "kind", "--out", "{tmp}/m.qvgb",
      "objective=binary", "colour=red"], "unknown parameter 'colour'"),
])
def test_errors_are_one_clear_line(tmp_path, capsys, args, message):
    write_frames(tmp_path)
    assert cli.main([a.format(tmp=tmp_path) for a in args]) == 1
    err = capsys.readouterr().err
    assert err.startswith("quorvel: ") and message in err, err


def test_predict_names_the_missing_column(tmp_path, capsys):
    train_frame, new = write_frames(tmp_path)
    assert cli.main(["train", "--data", str(tmp_path / "train.csv"), "--label", "y", "--categorical", "kind",
                     "--out", str(tmp_path / "m.qvgb"), "objective=binary", "num_iterations=2", "tier=0"]) == 0
    new.drop(columns=["z"]).to_csv(tmp_path / "short.csv", index=False)
    assert cli.main(["predict", "--model", str(tmp_path / "m.qvgb"), "--data", str(tmp_path / "short.csv")]) == 1
    assert "the model needs the column(s) 'z'" in capsys.readouterr().err
