"""The ``quorvel`` command: train, predict and inspect models on CSV files.

    quorvel train --data train.csv --label y [--valid valid.csv] [--categorical a,b] [key=value ...] --out m.qvgb
    quorvel predict --model m.qvgb --data new.csv [--out pred.csv] [--kind raw|proba|mean|contrib|feature]
    quorvel info m.qvgb

CSV files have a header line; an empty field or NaN is a missing value.
Columns named with ``--categorical`` are split by category; the others must
be numeric. Errors print one line and exit with status 1.
"""

from __future__ import annotations

import argparse
import json
import os
import struct
import sys
from collections.abc import Sequence
from typing import Any

import numpy as np

from . import _params
from .booster import Booster, train
from .callback import ProgressBar

MISSING = ["", "NaN", "nan"]


class CommandError(Exception):
    """A user's mistake: printed as one line, exit status 1."""


def _pandas() -> Any:
    try:
        import pandas as pd
    except ImportError:
        raise CommandError("the command-line tool reads CSV with pandas: pip install pandas") from None
    return pd


def exact_floats(pd: Any) -> dict[str, str]:
    """read_csv's arguments that read every written double back exactly: pandas
    before 3 may miss one by an ulp unless asked for round trips (3 always
    round-trips and deprecates the argument)."""
    return {} if int(pd.__version__.split(".")[0]) >= 3 else {"float_precision": "round_trip"}


def read_csv(path: str, categorical: Sequence[str]) -> Any:
    """The file as a frame: categorical columns as strings (None when missing), the others as floats."""
    pd = _pandas()
    try:
        frame = pd.read_csv(path, dtype={c: str for c in categorical}, keep_default_na=False,
                            na_values=MISSING, **exact_floats(pd))
    except FileNotFoundError:
        raise CommandError(f"{path}: no such file") from None
    except (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError, IsADirectoryError) as e:
        raise CommandError(f"{path}: not a readable CSV file ({str(e).strip()})") from None
    for name in categorical:
        if name not in frame.columns:
            raise CommandError(f"{path}: --categorical names the column {name!r}, which the file lacks")
    for name in frame.columns:
        if name in categorical:
            frame[name] = frame[name].astype(object).where(frame[name].notna(), None)
            continue
        column = pd.to_numeric(frame[name], errors="coerce")
        bad = column.isna() & frame[name].notna()
        if bad.any():
            row = int(np.flatnonzero(bad.to_numpy())[0])
            raise CommandError(f"{path}: column {name!r} is not numeric (line {row + 2}: "
                               f"{frame[name].iloc[row]!r}); name it with --categorical")
        frame[name] = column.astype(np.float64)
    return frame


def parse_params(pairs: Sequence[str]) -> dict[str, Any]:
    """key=value pairs as typed parameters, by the library's parameter table."""
    params: dict[str, Any] = {}
    for pair in pairs:
        key, sep, text = pair.partition("=")
        if not sep or not key:
            raise CommandError(f"parameters are key=value, got {pair!r}")
        kind = _params.LIBRARY_KEYS.get(_params.field_of(key))
        if kind is None:
            raise CommandError(f"unknown parameter {key!r}")
        try:
            if kind is bool:
                if text.lower() not in ("true", "false", "1", "0"):
                    raise ValueError
                value: Any = text.lower() in ("true", "1")
            else:
                value = kind(text)
        except ValueError:
            raise CommandError(f"parameter {key}={text!r} is not of type {kind.__name__}") from None
        params[key] = value
    return params


def _split(frame: Any, label: str, path: str) -> tuple[Any, np.ndarray]:
    if label not in frame.columns:
        raise CommandError(f"{path}: no label column {label!r} (columns: {', '.join(map(str, frame.columns))})")
    y = frame[label].to_numpy(dtype=np.float64)
    if np.isnan(y).any():
        raise CommandError(f"{path}: the label column {label!r} has missing values")
    return frame.drop(columns=[label]), y


def cmd_train(args: argparse.Namespace) -> None:
    categorical = [c for c in (args.categorical or "").split(",") if c]
    X, y = _split(read_csv(args.data, categorical), args.label, args.data)
    eval_set = None
    if args.valid:
        Xv, yv = _split(read_csv(args.valid, categorical), args.label, args.valid)
        if list(Xv.columns) != list(X.columns):
            raise CommandError(f"{args.valid}: its columns differ from {args.data}'s")
        eval_set = [(Xv, yv)]
    params = parse_params(args.params)
    try:
        booster = train(params, X, y, eval_set=eval_set, categorical_features=categorical or None,
                        callbacks=[ProgressBar()], verbose=0)
    except (ValueError, TypeError, RuntimeError) as e:
        raise CommandError(str(e)) from None
    booster.save_model(args.out)  # column names and categories travel in the file
    print(f"{args.out}: {booster.num_iterations()} iterations, {booster.num_features()} features",
          file=sys.stderr)


def load(path: str) -> Booster:
    """A model file, with the column names and categories it carries."""
    if not os.path.isfile(path):
        raise CommandError(f"{path}: no such model file")
    try:
        return Booster(path)
    except RuntimeError as e:
        raise CommandError(f"{path}: {e}") from None


def cmd_predict(args: argparse.Namespace) -> None:
    booster = load(args.model)
    names = booster.feature_names
    categorical = [names[c] for c in booster.categories] if names else []
    frame = read_csv(args.data, categorical)
    if names is not None:
        missing = [n for n in names if n not in frame.columns]
        if missing:
            raise CommandError(f"{args.data}: the model needs the column(s) {', '.join(map(repr, missing))}")
        # Other columns (a label, an id) are left out.
        frame = frame[names]
    try:
        if args.kind == "raw":
            values, prefix = booster.predict(frame), "score"
        elif args.kind == "proba":
            values, prefix = booster.predict_proba(frame), "proba"
        elif args.kind == "mean":
            values, prefix = booster.predict_mean(frame), "mean"
        elif args.kind == "contrib":
            values, prefix = booster.predict_contrib(frame)[1], "token"
        else:
            values, prefix = booster.predict_contributions(frame, kind="feature"), None
    except (ValueError, TypeError, RuntimeError) as e:
        raise CommandError(f"{args.data}: {e}") from None
    values = values.reshape(len(frame), -1)
    if prefix is None:
        header = feature_columns(names or [f"x{i}" for i in range(booster.num_features())], booster.num_outputs())
    else:
        header = [prefix] if values.shape[1] == 1 else [f"{prefix}_{k}" for k in range(values.shape[1])]
    out = open(args.out, "w", encoding="utf-8", newline="") if args.out else sys.stdout
    try:
        out.write(",".join(header) + "\n")
        for row in values:
            # repr keeps every bit of a double.
            out.write(",".join(repr(float(v)) for v in row) + "\n")
    finally:
        if out is not sys.stdout:
            out.close()


def feature_columns(names: Sequence[str], outputs: int) -> list[str]:
    """Columns of per-feature contributions: each feature, then the bias; per class with several outputs."""
    one = [*names, "bias"]
    return one if outputs == 1 else [f"{name}_{k}" for k in range(outputs) for name in one]


def header_of(path: str) -> tuple[int, dict[str, Any]]:
    """The format version and the JSON header at the start of a model file."""
    with open(path, "rb") as f:
        start = f.read(12)
        if len(start) < 12 or start[:4] != b"QVGB":
            raise CommandError(f"{path}: not a model file (bad magic)")
        version, length = struct.unpack("<II", start[4:])
        text = f.read(min(length, 1 << 16))
    try:
        return version, json.loads(text)
    except ValueError:
        raise CommandError(f"{path}: the model header is not JSON") from None


def cmd_info(args: argparse.Namespace) -> None:
    booster = load(args.model)
    version, header = header_of(args.model)
    lines = [
        ("file", f"{args.model} ({os.path.getsize(args.model)} bytes, format version {version})"),
        ("header", json.dumps(header)),
        ("features", str(booster.num_features())),
        ("outputs", str(booster.num_outputs())),
        ("tier", str(header.get("tier"))),
        ("iterations", str(booster.num_iterations())),
        ("covers", "yes (--kind feature works)" if len(booster._fitted().tree_covers()) else "no"),
    ]
    if booster.feature_names:
        lines.append(("feature names", ", ".join(booster.feature_names)))
    for column, values in sorted(booster.categories.items()):
        name = booster.feature_names[column] if booster.feature_names else f"x{column}"
        lines.append((f"categories of {name}", ", ".join(map(str, values))))
    for key, value in lines:
        print(f"{key + ':':<15} {value}")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="quorvel", description="Train, predict and inspect Quorvel models on CSV files.")
    sub = p.add_subparsers(dest="command", required=True)
    t = sub.add_parser("train", help="train a model on a CSV file")
    t.add_argument("--data", required=True, help="training CSV with a header line")
    t.add_argument("--label", required=True, help="the label column")
    t.add_argument("--valid", help="validation CSV with the same columns")
    t.add_argument("--categorical", help="comma-separated categorical column names")
    t.add_argument("--out", required=True, help="the model file to write")
    t.add_argument("params", nargs="*", metavar="key=value", help="parameters, such as objective=binary")
    t.set_defaults(run=cmd_train)
    r = sub.add_parser("predict", help="predict the rows of a CSV file")
    r.add_argument("--model", required=True)
    r.add_argument("--data", required=True)
    r.add_argument("--out", help="CSV to write (default: standard output)")
    r.add_argument("--kind", choices=["raw", "proba", "mean", "contrib", "feature"], default="raw",
                   help="contrib: each token's readout weight; feature: each feature's share of the raw score "
                        "and the bias (the model file must hold covers)")
    r.set_defaults(run=cmd_predict)
    i = sub.add_parser("info", help="describe a model file")
    i.add_argument("model")
    i.set_defaults(run=cmd_info)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except CommandError as e:
        print(f"quorvel: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
