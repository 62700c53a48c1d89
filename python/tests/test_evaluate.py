"""The evaluation: split, recommendations, metrics on a hand-computed
fixture, compare, the plot and the command."""

import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import itemsim
from itemsim import evaluate as ev
from conftest import ROOT

A, B, C, D, E = range(5)


def hand_lists():
    """a-b 0.9, a-c 0.5, b-d 0.4, c-e 0.3, both ways."""
    rows, cols, scores = [], [], []
    for i, j, s in [(A, B, 0.9), (A, C, 0.5), (B, D, 0.4), (C, E, 0.3)]:
        rows += [i, j]
        cols += [j, i]
        scores += [s, s]
    m = sp.csr_matrix((np.array(scores, dtype=np.float32), (rows, cols)), shape=(5, 5))
    return itemsim.Result(m, np.array(list("abcde"), dtype=object), np.arange(1, 6, dtype=np.uint64))


def frame(rows):
    return pd.DataFrame(rows, columns=["user", "item"]).assign(score=1.0)


TRAIN = frame([("u1", "a"), ("u2", "a"), ("u2", "b"), ("u3", "e")])
TEST = frame([("u1", "b"), ("u1", "e"), ("u2", "d"), ("u3", "a")])


def test_recommendations_sum_neighbours_and_skip_train_items():
    users, recs = ev.recommend(TRAIN, hand_lists(), 3)
    assert list(users) == ["u1", "u2", "u3"]
    # u1: b 0.9, c 0.5; u2: c 0.5 (via a), d 0.4 (via b); u3: c 0.3.
    assert recs.tolist() == [[B, C, -1], [C, D, -1], [C, -1, -1]]


def test_metrics_on_the_hand_computed_fixture():
    got = ev.evaluate(TRAIN, TEST, hand_lists(), k=[1, 2], catalogue=5).set_index("k")
    # k = 1: u1 [b] hits b; u2 [c], u3 [c] miss.
    assert got.loc[1, "precision"] == pytest.approx(1 / 3)
    assert got.loc[1, "recall"] == pytest.approx(1 / 3)
    assert got.loc[1, "ndcg"] == pytest.approx(1 / 3)
    assert got.loc[1, "hit_rate"] == pytest.approx(1 / 3)
    assert got.loc[1, "coverage"] == pytest.approx(2 / 5)  # b, c
    # k = 2: u1 [b, c] 1 hit of 2; u2 [c, d] 1 hit of 1 at rank 2; u3 none.
    assert got.loc[2, "precision"] == pytest.approx((1 / 2 + 1 / 2) / 3)
    assert got.loc[2, "recall"] == pytest.approx((1 / 2 + 1 / 1) / 3)
    ndcg_u1 = 1 / (1 + 1 / math.log2(3))
    ndcg_u2 = (1 / math.log2(3)) / 1
    assert got.loc[2, "ndcg"] == pytest.approx((ndcg_u1 + ndcg_u2) / 3)
    assert got.loc[2, "hit_rate"] == pytest.approx(2 / 3)
    assert got.loc[2, "coverage"] == pytest.approx(3 / 5)  # b, c, d
    assert (got["users"] == 3).all()


def test_equal_scores_go_by_the_lower_place():
    m = sp.csr_matrix(np.array([[0, 1, 1, 1], [1, 0, 0, 0], [1, 0, 0, 0], [1, 0, 0, 0]],
                               dtype=np.float32))
    result = itemsim.Result(m, np.array([10, 11, 12, 13]), np.arange(4, dtype=np.uint64))
    _, recs = ev.recommend(frame([("u", 10)]), result, 2)
    assert recs.tolist() == [[1, 2]]


def reference_top_k(train, result, k):
    """The recommendations straight from their definition: the sparse
    product of the train matrix with the lists, train items masked, each
    row's nonzero candidates sorted by (score, place)."""
    users, x = ev._interactions(train, result.item_ids, "user", "item")
    scores = x @ result.matrix.astype(np.float64)
    scores = (scores - scores.multiply(x)).tocsr()
    scores.eliminate_zeros()
    out = np.full((len(users), k), -1)
    for u in range(len(users)):
        row = scores[u]
        best = sorted(zip(-row.data, row.indices))[:k]
        out[u, :len(best)] = [j for _, j in best]
    return out


@pytest.mark.parametrize("seed,threads", [(1, 1), (2, 4), (3, None)])
def test_recommendations_are_the_sparse_product_top_k(seed, threads):
    rng = np.random.default_rng(seed)
    log = pd.DataFrame({"user": rng.integers(0, 300, 3000), "item": rng.integers(0, 120, 3000),
                        "score": np.round(rng.random(3000) * 4, 1)})
    train, test = ev.split(log, holdout=2)
    for lists in (itemsim.pairweave(train), itemsim.cotally(train, 1, 1)):
        users, got = ev.recommend(train, lists, 15, threads=threads)
        assert (got == reference_top_k(train, lists, 15)).all()
        assert (got >= 0).sum() > 1000


def test_split_holds_out_each_users_last_rows_in_record_order():
    log = frame([("a", 1), ("b", 1), ("a", 2), ("a", 3), ("b", 2), ("c", 9)])
    train, test = ev.split(log, holdout=2)
    assert test.values[:, :2].tolist() == [["b", 1], ["a", 2], ["a", 3], ["b", 2], ["c", 9]]
    assert train.values[:, :2].tolist() == [["a", 1]]


def test_split_by_a_seeded_fraction():
    log = frame([("u%d" % (i % 10), i) for i in range(200)])
    train, test = ev.split(log, fraction=0.25, seed=3)
    again = ev.split(log, fraction=0.25, seed=3)[1]
    assert test.equals(again)
    assert (test.groupby("user").size() == 5).all()  # int(0.25 * 20) of each user's 20
    assert len(train) + len(test) == 200 and not set(train.index) & set(test.index)


def test_compare_runs_every_setting_on_one_split():
    log = pd.read_csv(os.path.join(ROOT, "examples", "ratings.csv"))
    got = ev.compare(log, "pairweave", alpha=[0.5, 1, 5], k=[1, 2], score_col="rating")
    assert got["setting"].unique().tolist() == ["pairweave alpha=0.5", "pairweave alpha=1",
                                                "pairweave alpha=5"]
    assert got["k"].tolist() == [1, 2] * 3
    train, test = ev.split(log)
    alone = ev.evaluate(train, test, itemsim.pairweave(train, 5, score_col="rating"), k=[1, 2],
                        catalogue=log["item"].nunique())
    pd.testing.assert_frame_equal(got[got["alpha"] == 5][alone.columns].reset_index(drop=True),
                                  alone)


def test_the_plot_is_written(tmp_path):
    log = pd.read_csv(os.path.join(ROOT, "examples", "ratings.csv"))
    got = ev.compare(log, settings=[{"model": "pairweave", "alpha": 1},
                                    {"model": "cotally", "threshold1": 2}], k=[1, 2, 3],
                     score_col="rating")
    path = tmp_path / "recall.png"
    ev.plot(got, path, "recall")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def run_command(args):
    return subprocess.run([sys.executable, "-m", "itemsim.evaluate"] + args, capture_output=True,
                          text=True, check=False)


def test_the_command_on_a_small_log(tmp_path):
    plot = tmp_path / "out.png"
    done = run_command([os.path.join(ROOT, "examples", "ratings.csv"), "--score", "rating",
                        "--alpha", "0.5", "1", "-k", "1", "2", "--plot", str(plot)])
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "setting,model,alpha,k,users,recall,precision,ndcg,hit_rate,coverage"
    assert [line.split(",")[:4] for line in lines[1:]] == [
        ["pairweave alpha=0.5", "pairweave", "0.5", "1"], ["pairweave alpha=0.5", "pairweave", "0.5", "2"],
        ["pairweave alpha=1", "pairweave", "1", "1"], ["pairweave alpha=1", "pairweave", "1", "2"]]
    assert plot.read_bytes()[:4] == b"\x89PNG"


def test_the_command_reports_a_bad_log(tmp_path):
    done = run_command([str(tmp_path / "missing.csv")])
    assert done.returncode == 1
    assert done.stderr.startswith("python3 -m itemsim.evaluate: ") and "missing.csv" in done.stderr
    (tmp_path / "log.csv").write_text("who,what,score\na,x,1\n")
    done = run_command([str(tmp_path / "log.csv")])
    assert done.returncode == 1 and "no column 'user'" in done.stderr


def test_the_figures_show_title_whole_k_markers_and_a_zero_based_axis():
    log = pd.read_csv(os.path.join(ROOT, "examples", "ratings.csv"))
    got = ev.compare(log, "pairweave", alpha=[0.5, 1, 5], k=[1, 2, 3], score_col="rating")
    by_k, by_coverage = ev.figures(got, "recall", data="ratings.csv")
    try:
        axes = by_k.axes[0]
        assert "recall" in axes.get_title() and "ratings.csv" in axes.get_title()
        low, high = axes.get_xlim()
        ticks = [t for t in axes.get_xticks() if low <= t <= high]
        assert ticks == [1, 2, 3]
        assert axes.get_ylim()[0] == 0 and axes.get_ylim()[1] <= 1.05
        lines = axes.get_lines()
        assert [line.get_label() for line in lines] == list(got["setting"].unique())
        # These settings score alike on this log: each line still shows.
        assert all((line.get_ydata() == lines[0].get_ydata()).all() for line in lines)
        markers = [(line.get_marker(), line.get_markersize()) for line in lines]
        assert len(set(m for m, _ in markers)) == 3
        assert [s for _, s in markers] == sorted((s for _, s in markers), reverse=True)
        assert all(line.get_markerfacecolor() == "none" for line in lines)
        axes = by_coverage.axes[0]
        assert "recall" in axes.get_title() and "coverage" in axes.get_xlabel()
        assert axes.get_ylim()[0] == 0 and axes.get_xlim()[0] == 0
        assert axes.get_xlim()[1] >= got["coverage"].max()
        # The settings' points meet at each k: one label per k.
        assert sorted(t.get_text() for t in axes.texts) == ["k=1", "k=2", "k=3"]
        for line, (_, rows) in zip(axes.get_lines(), got.groupby("setting", sort=False)):
            assert list(line.get_xdata()) == list(rows["coverage"])
            assert list(line.get_ydata()) == list(rows["recall"])
    finally:
        import matplotlib.pyplot as plt
        plt.close(by_k)
        plt.close(by_coverage)


def test_the_command_says_where_it_wrote_the_pictures(tmp_path):
    plot = tmp_path / "ndcg.png"
    done = run_command([os.path.join(ROOT, "examples", "ratings.csv"), "--score", "rating",
                        "--alpha", "0.5", "1", "-k", "1", "2", "--plot", str(plot), "--metric",
                        "ndcg"])
    assert done.returncode == 0, done.stderr
    other = tmp_path / "ndcg-coverage.png"
    assert done.stderr == "python3 -m itemsim.evaluate: wrote %s and %s\n" % (plot, other)
    assert plot.read_bytes()[:4] == b"\x89PNG" and other.read_bytes()[:4] == b"\x89PNG"


def read_terminal(args, **options):
    """(status, stdout, what the program wrote to the terminal that is its
    standard error)."""
    import pty
    import tempfile
    controller, terminal = pty.openpty()
    # Standard output to a file: a full pipe would stop the child while
    # the terminal is read.
    out_file = tempfile.TemporaryFile()
    child = subprocess.Popen(args, stdout=out_file, stderr=terminal, **options)
    os.close(terminal)
    seen = b""
    while True:
        try:
            block = os.read(controller, 65536)
        except OSError:  # EIO: the terminal's other side is closed
            break
        if not block:
            break
        seen += block
    status = child.wait()
    os.close(controller)
    out_file.seek(0)
    out = out_file.read()
    out_file.close()
    return status, out, seen.decode(errors="replace")


COMPARE = ("import pandas as pd\nfrom itemsim import evaluate\n"
           "log = pd.read_csv(%r)\n"
           "evaluate.compare(log, alpha=[0.5, 1, 5], k=[1, 2], score_col='rating'%s)\n")


@pytest.mark.parametrize("asked", ["", ", progress=True"])
def test_compare_shows_progress_on_a_terminal_and_when_asked(asked):
    script = COMPARE % (os.path.join(ROOT, "examples", "ratings.csv"), asked)
    status, _, seen = read_terminal([sys.executable, "-c", script])
    assert status == 0, seen
    assert "settings" in seen and "3/3" in seen
    piped = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           check=False)
    assert piped.returncode == 0
    assert ("3/3" in piped.stderr) == bool(asked)


def test_the_command_shows_progress_on_a_terminal_only():
    args = [sys.executable, "-m", "itemsim.evaluate", os.path.join(ROOT, "examples", "ratings.csv"),
            "--score", "rating", "--alpha", "0.5", "1"]
    status, out, seen = read_terminal(args)
    assert status == 0 and out.startswith(b"setting,")
    assert "2/2" in seen
    assert run_command(args[3:]).stderr == ""
    assert "2/2" in run_command(args[3:] + ["--progress"]).stderr
