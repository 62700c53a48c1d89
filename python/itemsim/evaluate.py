"""Which settings give better lists: a train/test split of an interaction
log, recommendations from item-to-item lists, and their metrics.

Definitions (k is the length of a recommendation list):

* Split, per user, in record order (the user's rows in log order):
  ``holdout=n`` puts each user's last n rows in test (a user with n rows or
  fewer keeps none in train); ``fraction=f`` puts the int(f * rows) rows
  with the smallest seeded random keys in test.
* Recommendation: u's best k candidates given u's train rows as its
  history, as itemsim.recommendations defines them (the one definition of
  itemsim.recommend, evaluated here).
* Users evaluated: those with a test row (with no train row their list is
  empty). T_u: u's distinct test items; hits_u: how many of the first k
  recommendations are in T_u.
* precision@k = mean(hits_u / k); recall@k = mean(hits_u / min(k, |T_u|));
  hit_rate@k = the share of users with hits_u >= 1;
  nDCG@k = mean(DCG_u / IDCG_u) with binary relevance and log2 discount,
  DCG_u = sum over ranks r = 1..k of [r-th item in T_u] / log2(r + 1),
  IDCG_u = sum over r = 1..min(k, |T_u|) of 1 / log2(r + 1);
  coverage@k = distinct items recommended to the evaluated users / distinct
  items of the whole log.

The candidates are scored in C++ on all cores (a user's sums in a dense
row); the metrics are vectorised numpy. Nothing loops over users in Python.
"""

import argparse
import itertools
import numbers
import os
import sys

import numpy as np
import pandas as pd
import scipy.sparse as sp

import itemsim
from itemsim._lists import check_count
from itemsim.recommendations import top_k

METRICS = ("recall", "precision", "ndcg", "hit_rate", "coverage")


def _check_columns(data, *names):
    for name in names:
        if name not in data.columns:
            raise ValueError("no column %r; the log has %s" % (name, list(data.columns)))


def split(data, holdout=1, fraction=None, seed=0, *, user_col="user"):
    """(train, test): the frame's rows per user as the module says, each in
    the log's row order."""
    _check_columns(data, user_col)
    users = data[user_col].to_numpy()
    codes = pd.factorize(users)[0]
    if fraction is None:
        if isinstance(holdout, bool) or not isinstance(holdout, numbers.Integral):
            raise TypeError("holdout must be a whole number, not %r" % (holdout,))
        if holdout < 0:
            raise ValueError("holdout must be >= 0")
        from_end = pd.Series(codes).groupby(codes).cumcount(ascending=False).to_numpy()
        in_test = from_end < holdout
    else:
        if isinstance(fraction, bool) or not isinstance(fraction, numbers.Real):
            raise TypeError("fraction must be a number, not %r" % (fraction,))
        if not 0 <= fraction <= 1:
            raise ValueError("fraction must be in [0, 1]")
        keys = np.random.default_rng(seed).random(len(codes))
        order = np.lexsort((keys, codes))
        counts = np.bincount(codes)
        starts = np.cumsum(counts) - counts
        sorted_codes = codes[order]
        place = np.arange(len(codes)) - starts[sorted_codes]
        in_test = np.zeros(len(codes), dtype=bool)
        in_test[order] = place < (fraction * counts[sorted_codes]).astype(np.int64)
    return data[~in_test], data[in_test]


def _interactions(frame, items, user_col, item_col):
    """(users, matrix): the frame's users in order of first appearance and
    the binary users-by-items matrix over the item labels `items` (items
    outside them are dropped), indices sorted."""
    u, users = pd.factorize(frame[user_col])
    i = pd.Index(items).get_indexer(frame[item_col])
    keep = (u >= 0) & (i >= 0)
    m = sp.csr_matrix((np.ones(keep.sum(), dtype=np.float32), (u[keep], i[keep])),
                      shape=(len(users), len(items)))
    m.sum_duplicates()
    m.data[:] = 1
    return users, m


def recommend(train, result, k=10, *, user_col="user", item_col="item", threads=None):
    """(users, places): for each user of `train` (in order of first
    appearance), its best k candidates as places in result.item_ids (-1
    where fewer), as the module defines; scored in C++ on `threads` threads
    (all cores by default). itemsim.recommend gives them by name, with
    their scores."""
    k = check_count(k, "k")
    if not isinstance(result, itemsim.Result):
        raise TypeError("result must be an itemsim.Result, not %s" % type(result).__name__)
    _check_columns(train, user_col, item_col)
    users, x = _interactions(train, result.item_ids, user_col, item_col)
    places, _ = top_k(x.indptr, x.indices, result, k, threads)
    return users, places


def metrics(test, users, recommended, ks, catalogue, *, user_col="user", item_col="item",
            item_ids=None):
    """The metrics at every k of `ks` of the recommendations (`users` and
    their places into `item_ids`) against `test`; one dict per k."""
    test_users = pd.unique(test[user_col])
    row_of = pd.Index(users).get_indexer(test_users)
    recs = np.full((len(test_users), recommended.shape[1]), -1, dtype=np.int64)
    has = row_of >= 0
    recs[has] = recommended[row_of[has]]
    # Test items by place in item_ids; unknown items get places past them.
    labels = pd.Index(item_ids)
    place = labels.get_indexer(test[item_col])
    unknown = place < 0
    place[unknown] = len(labels) + pd.factorize(test[item_col][unknown])[0]
    u = pd.Index(test_users).get_indexer(test[user_col])
    width = len(labels) + int(unknown.sum()) + 1
    keys = np.unique(u.astype(np.int64) * width + place)
    sizes = np.bincount(keys // width, minlength=len(test_users))
    # Each distinct test pair against its user's list: |test| x k compares.
    pair_users, pair_places = keys // width, keys % width
    found = recs[pair_users] == pair_places[:, None]
    hit = found.any(axis=1)
    relevant = np.zeros(recs.shape, dtype=bool)
    relevant[pair_users[hit], found[hit].argmax(axis=1)] = True
    discount = 1.0 / np.log2(np.arange(2, recs.shape[1] + 2))
    rows = []
    for k in ks:
        hits = relevant[:, :k].sum(axis=1)
        ideal = np.cumsum(discount[:k])[np.minimum(k, sizes) - 1]
        shown = recs[:, :k]
        rows.append({
            "k": k,
            "users": len(test_users),
            "recall": float(np.mean(hits / np.minimum(k, sizes))),
            "precision": float(np.mean(hits / k)),
            "ndcg": float(np.mean((relevant[:, :k] * discount[:k]).sum(axis=1) / ideal)),
            "hit_rate": float(np.mean(hits >= 1)),
            "coverage": int(np.count_nonzero(np.bincount(shown[shown >= 0]))) / catalogue,
        })
    return rows


def evaluate(train, test, result, k=(10,), *, catalogue=None, user_col="user",
             item_col="item", threads=None):
    """A DataFrame of the metrics of `result`'s lists, one row per k."""
    ks = sorted({check_count(v, "k") for v in np.atleast_1d(k)})
    if catalogue is None:
        catalogue = len(pd.unique(pd.concat([train[item_col], test[item_col]])))
    users, recs = recommend(train, result, max(ks), user_col=user_col, item_col=item_col,
                            threads=threads)
    rows = metrics(test, users, recs, ks, catalogue, user_col=user_col, item_col=item_col,
                   item_ids=result.item_ids)
    return pd.DataFrame(rows)


def _settings(model, params):
    """Every combination of the parameters given as lists."""
    names = list(params)
    values = [v if isinstance(v, (list, tuple, np.ndarray)) else [v] for v in params.values()]
    return [dict(model=model, **dict(zip(names, combo))) for combo in itertools.product(*values)]


def compare(data, model="pairweave", *, k=(10,), settings=None, holdout=1, fraction=None,
            seed=0, user_col="user", item_col="item", score_col="score", threads=None,
            progress=None, **params):
    """Splits `data` once and evaluates every setting on it: `settings`, a
    list of dicts (model= and its parameters), or `model` with every
    combination of `params` given as lists (alpha=[0.5, 1, 5]). Returns a
    DataFrame: a row per setting and k, its parameters beside the metrics.
    `progress`: a bar of the settings done on standard error, by default
    only when standard error is a terminal (True: always, False: never)."""
    from tqdm import tqdm
    _check_columns(data, user_col, item_col, score_col)
    train, test = split(data, holdout, fraction, seed, user_col=user_col)
    catalogue = len(pd.unique(data[item_col]))
    frames = []
    todo = settings if settings is not None else _settings(model, params)
    show = sys.stderr.isatty() if progress is None else bool(progress)
    for setting in tqdm(todo, desc="settings", unit=" settings", disable=not show,
                        file=sys.stderr, dynamic_ncols=True):
        setting = dict(setting)
        name = setting.pop("model", model)
        runs = {"pairweave": itemsim.pairweave, "cotally": itemsim.cotally}
        if name not in runs:
            raise ValueError("model must be pairweave or cotally, not %r" % (name,))
        run = runs[name]
        result = run(train, **setting, user_col=user_col, item_col=item_col,
                     score_col=score_col, threads=threads)
        frame = evaluate(train, test, result, k, catalogue=catalogue, user_col=user_col,
                         item_col=item_col, threads=threads)
        label = " ".join([name] + ["%s=%g" % kv for kv in setting.items()])
        frame.insert(0, "setting", label)
        frame.insert(1, "model", name)
        for p, (key, value) in enumerate(setting.items()):
            frame.insert(2 + p, key, value)
        frames.append(frame)
    return pd.concat(frames, ignore_index=True)


# Marker shapes and sizes by line: a line drawn over an equal one leaves
# the wider, hollow markers beneath it in sight.
_MARKERS = ("o", "s", "^", "D", "v", "P", "X", "*")


def _style(n):
    return {"marker": _MARKERS[n % len(_MARKERS)], "markersize": max(11 - 1.5 * n, 4),
            "markerfacecolor": "none", "markeredgewidth": 1.5,
            "linestyle": ("-", "--", "-.", ":")[n % 4]}


def _title(metric, frame, data, what):
    users = frame["users"].max() if "users" in frame.columns and len(frame) else 0
    on = " on %s" % data if data else ""
    return "%s%s%s (%d test users)" % (metric, what, on, users)


def _from_zero(axes, values, axis="y"):
    """An axis from 0 to a little over the largest value (the metrics are
    shares: 1.05 at most), so that a flat line reads as its level."""
    top = float(np.nanmax(values)) if len(values) else 0.0
    limit = min(top * 1.1, 1.05) if top > 0 else 1.0
    (axes.set_ylim if axis == "y" else axes.set_xlim)(0, limit)


def _label_k(axes, frame, metric):
    """Each point's k beside it, but once where points of equal k lie
    within a few hundredths of the axes of one labelled already."""
    x_top, y_top = axes.get_xlim()[1], axes.get_ylim()[1]
    placed = []
    for k, x, y in zip(frame["k"], frame["coverage"], frame[metric]):
        near = [(px, py) for pk, px, py in placed
                if pk == k and abs(px - x) / x_top < 0.04 and abs(py - y) / y_top < 0.04]
        if not near:
            placed.append((k, x, y))
            axes.annotate("k=%d" % k, (x, y), textcoords="offset points", xytext=(6, -10),
                          fontsize=8)


def coverage_path(path):
    """Where plot() writes its second picture: beside `path`, with
    "-coverage" before its extension."""
    root, extension = os.path.splitext(os.fspath(path))
    return root + "-coverage" + (extension or ".png")


def figures(frame, metric="recall", *, data=None):
    """The two pictures of a compare() frame as matplotlib figures, one
    line per setting: `metric` against k, and `metric` against coverage (a
    point per k). Titles name the metric, `data` (the log's name, when
    given) and the test users; k ticks are whole numbers; the value axes
    start at 0."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator
    if metric not in METRICS or metric not in frame.columns:
        raise ValueError("metric must be one of %s, not %r" % (", ".join(METRICS), metric))
    groups = list(frame.groupby("setting", sort=False))
    values = frame[metric].to_numpy(dtype=float)
    by_k, k_axes = plt.subplots(figsize=(6.4, 4.4))
    for n, (label, rows) in enumerate(groups):
        k_axes.plot(rows["k"], rows[metric], label=label, **_style(n))
    ks = sorted(frame["k"].unique())
    if len(ks) <= 12:  # a tick at each k evaluated
        k_axes.set_xticks([int(k) for k in ks])
    else:
        k_axes.xaxis.set_major_locator(MaxNLocator(integer=True))
    k_axes.set_xlabel("k (recommendations per user)")
    k_axes.set_title(_title(metric, frame, data, "@k"))
    by_coverage, c_axes = plt.subplots(figsize=(6.4, 4.4))
    for n, (label, rows) in enumerate(groups):
        c_axes.plot(rows["coverage"], rows[metric], label=label, **_style(n))
    _from_zero(c_axes, frame["coverage"].to_numpy(dtype=float), axis="x")
    _label_k(c_axes, frame, metric)
    c_axes.set_xlabel("coverage (share of the log's items recommended)")
    c_axes.set_title(_title(metric, frame, data, " against coverage"))
    for figure, axes in ((by_k, k_axes), (by_coverage, c_axes)):
        _from_zero(axes, values)
        axes.set_ylabel(metric)
        axes.legend()
        axes.grid(True, alpha=0.3)
        figure.tight_layout()
    return by_k, by_coverage


def plot(frame, path, metric="recall", *, data=None):
    """Saves the two figures() of a compare() frame as PNGs: `metric`
    against k at `path`, against coverage at coverage_path(path). Returns
    the two paths."""
    import matplotlib.pyplot as plt
    paths = [os.fspath(path), coverage_path(path)]
    for figure, where in zip(figures(frame, metric, data=data), paths):
        figure.savefig(where, format="png")
        plt.close(figure)
    return paths


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m itemsim.evaluate",
        description="Evaluates similarity lists on a CSV log of user, item, score rows: "
                    "splits it once, computes the lists of every setting on the train rows "
                    "and writes their metrics on the test rows as CSV.")
    parser.add_argument("log", help="CSV log with a header (- for standard input)")
    parser.add_argument("--model", choices=("pairweave", "cotally"), default="pairweave",
                        help="the program whose lists are evaluated (default: pairweave)")
    parser.add_argument("--alpha", type=float, nargs="+",
                        help="pairweave's alpha (several: compared)")
    parser.add_argument("--threshold", type=float, nargs="+",
                        help="pairweave's threshold (several: compared)")
    parser.add_argument("--threshold1", type=float, nargs="+",
                        help="cotally's threshold1 (several: compared)")
    parser.add_argument("--threshold2", type=float, nargs="+",
                        help="cotally's threshold2 (several: compared)")
    parser.add_argument("-k", type=int, nargs="+", default=[10],
                        help="recommendations per user, one or more (default: 10)")
    parser.add_argument("--holdout", type=int, default=1,
                        help="last rows per user held out (default: 1)")
    parser.add_argument("--fraction", type=float, help="hold out this random share instead")
    parser.add_argument("--seed", type=int, default=0,
                        help="seed of --fraction's random split (default: 0)")
    parser.add_argument("--user", default="user", help="the log's user column (default: user)")
    parser.add_argument("--item", default="item", help="the log's item column (default: item)")
    parser.add_argument("--score", default="score",
                        help="the log's score column (default: score)")
    parser.add_argument("--threads", type=int, help="threads per run (default: all cores)")
    parser.add_argument("--plot", metavar="PNG",
                        help="write a PNG of --metric against k here, and one against "
                             "coverage beside it (NAME-coverage.png)")
    parser.add_argument("--metric", choices=METRICS, default="recall",
                        help="the metric of --plot (default: recall)")
    parser.add_argument("--progress", action="store_true",
                        help="show progress on standard error even when it is not a terminal")
    return parser


def main(argv=None):
    args = _parser().parse_args(argv)
    names = ("alpha", "threshold") if args.model == "pairweave" else ("threshold1", "threshold2")
    params = {n: getattr(args, n) for n in names if getattr(args, n) is not None}
    try:
        log = pd.read_csv(sys.stdin if args.log == "-" else args.log, dtype={args.user: str,
                                                                             args.item: str})
        frame = compare(log, args.model, k=args.k, holdout=args.holdout, fraction=args.fraction,
                        seed=args.seed, user_col=args.user, item_col=args.item,
                        score_col=args.score, threads=args.threads,
                        progress=True if args.progress else None, **params)
    except (OSError, ValueError, TypeError, KeyError) as error:
        print("python3 -m itemsim.evaluate: %s" % error, file=sys.stderr)
        return 1
    frame.to_csv(sys.stdout, index=False, float_format="%.6g")
    if args.plot:
        data = "standard input" if args.log == "-" else os.path.basename(args.log)
        written = plot(frame, args.plot, args.metric, data=data)
        sys.stdout.flush()
        print("python3 -m itemsim.evaluate: wrote %s" % " and ".join(written), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
