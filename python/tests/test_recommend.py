"""Recommendations by name: the package, the command over recordkit's files
and the evaluation against a plain recomputation; top=; bad arguments."""

import io
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import itemsim
from itemsim import evaluate as ev
from itemsim import recommendations as rec
from conftest import ROOT, run_program


def name_key(name):
    text = str(name)
    for raw, escaped in (("\\", "\\\\"), ("\t", "\\t"), ("\n", "\\n"), ("\r", "\\r"),
                         ("\0", "\\0")):
        text = text.replace(raw, escaped)
    return text.encode("utf-8")


def plain_recommend(rows, labels, history, k):
    """The recommendations by their definition, one user and one entry at a
    time: rows[i] the (place, score) entries of item i, best first;
    history a list of (user, item label) pairs. Returns (user, item,
    score, rank) tuples, users by the bytes of their names."""
    place = {label: p for p, label in enumerate(labels)}
    items = {}
    for user, item in history:
        if item in place:
            items.setdefault(user, set()).add(place[item])
    out = []
    for user in sorted(items, key=name_key):
        have = sorted(items[user])
        sums = {}
        for i in have:
            for j, score in rows[i]:
                sums[j] = sums.get(j, 0.0) + float(score)
        best = sorted((-s, j) for j, s in sums.items() if j not in items[user] and s != 0)
        out += [(user, labels[j], -s, r) for r, (s, j) in enumerate(best[:k], 1)]
    return out


def rows_of(result):
    m = result.matrix
    return [list(zip(m.indices[m.indptr[i]:m.indptr[i + 1]].tolist(),
                     m.data[m.indptr[i]:m.indptr[i + 1]].tolist())) for i in range(m.shape[0])]


def as_tuples(frame):
    return list(frame[["user", "item", "score", "rank"]].itertuples(index=False, name=None))


def random_log(seed, rows=4000, users=1200, items=90):
    """A log with few-digit scores (so that sums tie) and names that CSV
    must quote or recordkit must escape."""
    rng = np.random.default_rng(seed)
    odd = ["a,b", 'say "hi"', "back\\slash", "NA", " lead", "caf\u00e9", "", "null"]
    user_names = ["u%d" % u for u in range(users - len(odd))] + odd
    item_names = ["i%d" % i for i in range(items - 4)] + ["x,y", '"q"', "NaN", "z\\"]
    return pd.DataFrame({"user": np.array(user_names, dtype=object)[rng.integers(0, users, rows)],
                         "item": np.array(item_names, dtype=object)[rng.integers(0, items, rows)],
                         "score": np.round(rng.random(rows) * 4, 1)})


@pytest.mark.parametrize("seed,threads", [(1, 1), (2, 3), (3, None)])
def test_the_package_equals_a_plain_recomputation(seed, threads):
    log = random_log(seed)
    for lists in (itemsim.pairweave(log), itemsim.cotally(log, 1, 1), itemsim.cotally(log, top=3)):
        got = itemsim.recommend(lists, log, k=7, threads=threads)
        want = plain_recommend(rows_of(lists), list(lists.item_ids),
                               zip(log["user"], log["item"]), 7)
        assert as_tuples(got) == want
        assert len(want) > 500
        # Ties are common here, so their order is exercised.
        assert got.duplicated(["user", "score"]).sum() > 10
        # The evaluation's recommendations are the same, by place.
        users, places = ev.recommend(log, lists, 7, threads=threads)
        for user in users[:40]:
            mine = got[got["user"] == user]
            want_places = pd.Index(lists.item_ids).get_indexer(mine["item"])
            assert places[list(users).index(user)][:len(mine)].tolist() == want_places.tolist()


def test_one_users_items_give_that_users_rows():
    log = random_log(4)
    lists = itemsim.cotally(log)
    everyone = itemsim.recommend(lists, log, k=5)
    for user in ["u3", "a,b", ""]:
        alone = itemsim.recommend(lists, log[log["user"] == user]["item"].tolist() + ["unknown"],
                                  k=5)
        mine = everyone[everyone["user"] == user].drop(columns="user").reset_index(drop=True)
        pd.testing.assert_frame_equal(alone, mine)
    assert len(itemsim.recommend(lists, [], k=5)) == 0
    # A k past the number of items is every candidate, with no room made
    # for the rest.
    pd.testing.assert_frame_equal(itemsim.recommend(lists, log, k=10**12),
                                  itemsim.recommend(lists, log, k=len(lists.item_ids)))


def test_equal_scores_go_to_the_item_named_first():
    # b's list holds d, then a, both 0.5; items in the order a log named
    # them: c, a, b, d. So a (named before d) comes first.
    m = sp.csr_matrix((np.array([0.5, 0.5], dtype=np.float32), np.array([3, 1]),
                       np.array([0, 0, 0, 2, 2])), shape=(4, 4))
    lists = itemsim.Result(m, np.array(["c", "a", "b", "d"], dtype=object),
                           np.arange(1, 5, dtype=np.uint64))
    got = itemsim.recommend(lists, ["b"], k=2)
    assert got["item"].tolist() == ["a", "d"] and got["score"].tolist() == [0.5, 0.5]


def write_files(tmp_path, programs, log, model_args, tsv=False):
    """The log through recordkit and a program: (log path, lists, dictionary)."""
    path = tmp_path / ("log.tsv" if tsv else "log.csv")
    log.to_csv(path, index=False, sep="\t" if tsv else ",")
    dictionary = tmp_path / "items.dict"
    with open(path, "rb") as log_in, open(tmp_path / "records", "wb") as records:
        subprocess.run([programs["recordkit"], "records", "-H"] + (["-t"] if tsv else [])
                       + [str(dictionary)], stdin=log_in, stdout=records, check=True)
    with open(tmp_path / "records", "rb") as records, open(tmp_path / "lists", "wb") as lists:
        subprocess.run([programs[model_args[0]]] + model_args[1:] + ["0"], stdin=records,
                       stdout=lists, stderr=subprocess.DEVNULL, check=True)
    return path, tmp_path / "lists", dictionary


def plain_lists(lists_path, dictionary_path):
    """(rows, labels) of the files, read with nothing but str.split."""
    ids, labels = [], []
    escapes = {"\\": "\\", "t": "\t", "n": "\n", "r": "\r", "0": "\0"}
    for line in open(dictionary_path, encoding="utf-8").read().splitlines():
        number, name = line.split("\t", 1)
        text, i = "", 0
        while i < len(name):
            if name[i] == "\\":
                text += escapes[name[i + 1]]
                i += 2
            else:
                text += name[i]
                i += 1
        ids.append(int(number))
        labels.append(text)
    place = {n: p for p, n in enumerate(ids)}
    rows = [[] for _ in ids]
    for line in open(lists_path).read().splitlines():
        head, entries = line.split("\t")
        rows[place[int(head)]] = [(place[int(e.split(":")[0])],
                                   float(np.float32(float(e.split(":")[1]))))
                                  for e in entries.split(",")]
    return rows, labels


def run_command(args, stdin=b"", **options):
    command = [sys.executable, "-m", "itemsim.recommendations"] + [str(a) for a in args]
    return subprocess.run(command, input=stdin, capture_output=True, check=False, **options)


@pytest.mark.parametrize("model_args,tsv,k,top", [
    (["cotally", "1", "1"], False, 5, None),
    (["pairweave", "1", "0.5"], False, 3, None),
    (["cotally", "0", "0"], True, 10, 4),
])
def test_the_command_equals_the_package_and_a_plain_recomputation(tmp_path, programs, model_args,
                                                                  tsv, k, top):
    log = random_log(len(model_args[0]) + k)
    path, lists_path, dictionary = write_files(tmp_path, programs, log, model_args, tsv)
    # A history row of an item the lists do not know changes nothing.
    history = pd.concat([log, pd.DataFrame({"user": ["u1", "nobody"], "item": ["new", "new"],
                                            "score": [1.0, 1.0]})])
    history.to_csv(path, index=False, sep="\t" if tsv else ",")
    args = ["-k", k] + (["--top", top] if top else []) + (["-t"] if tsv else [])
    done = run_command(args + [lists_path, dictionary, path],
                       env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == 0, done.stderr
    assert done.stderr == b""  # no progress in a pipe
    lists = itemsim.read_lists(lists_path, dictionary, top=top)
    frame = pd.read_csv(path, sep="\t" if tsv else ",", dtype=str, keep_default_na=False,
                        quoting=3 if tsv else 0)
    package = itemsim.recommend(lists, frame, k=k)
    assert done.stdout.decode() == package.to_csv(index=False)
    rows, labels = plain_lists(lists_path, dictionary)
    if top:
        rows = [r[:top] for r in rows]
    want = plain_recommend(rows, labels, zip(frame["user"], frame["item"]), k)
    assert as_tuples(package) == want and len(want) > 300
    # Read from standard input, it is the same.
    again = run_command(args + [lists_path, dictionary], stdin=path.read_bytes())
    assert again.stdout == done.stdout


@pytest.mark.parametrize("chunk_rows,batch_users", [(10, 2), (333, 7), (4000, 5000)])
def test_the_log_streamed_in_chunks_and_batches_gives_the_same_rows(tmp_path, chunk_rows,
                                                                    batch_users):
    log = random_log(7)
    path = tmp_path / "log.csv"
    log.to_csv(path, index=False)
    lists = itemsim.cotally(log, 1, 1)
    out = io.StringIO()
    rec.recommend_log(lists, str(path), out, 4, chunk_rows=chunk_rows, batch_users=batch_users,
                      threads=2)
    frame = pd.read_csv(path, dtype=str, keep_default_na=False)
    assert out.getvalue() == itemsim.recommend(lists, frame, k=4).to_csv(index=False)


def test_the_command_on_the_examples(tmp_path, programs):
    log = pd.read_csv(os.path.join(ROOT, "examples", "ratings.csv"))
    path, lists_path, dictionary = write_files(tmp_path, programs, log, ["cotally", "2", "2"])
    done = run_command(["-k", "3", lists_path, dictionary, path])
    assert done.returncode == 0, done.stderr
    lists = itemsim.read_lists(lists_path, dictionary)
    assert done.stdout.decode() == itemsim.recommend(lists, log, k=3).to_csv(index=False)
    rows, labels = plain_lists(lists_path, dictionary)
    printed = pd.read_csv(io.BytesIO(done.stdout), float_precision="round_trip")
    assert as_tuples(printed) == plain_recommend(rows, labels, zip(log["user"], log["item"]), 3)


def test_the_command_reports_what_it_cannot_read(tmp_path, programs):
    log = pd.read_csv(os.path.join(ROOT, "examples", "ratings.csv"))
    path, lists_path, dictionary = write_files(tmp_path, programs, log, ["cotally", "2", "2"])
    (tmp_path / "bad.lists").write_text("1\t2:0.5,3\n")
    (tmp_path / "short.dict").write_text("1\tTea, green\n")
    cases = [
        ([tmp_path / "bad.lists", dictionary, path],
         "bad.lists: line 1: an entry is not neighbour:score"),
        ([lists_path, tmp_path / "short.dict", path], "is not in the dictionary"),
        ([lists_path, dictionary, tmp_path / "none.csv"], "none.csv"),
        (["--user", "who", lists_path, dictionary, path], "no column 'who'"),
        (["-k", "0", lists_path, dictionary, path], "k must be 1 or more"),
        (["--top", "0", lists_path, dictionary, path], "top must be 1 or more"),
        (["-S", "1Q", lists_path, dictionary, path], "sort failed: exit status 2"),
    ]
    for args, message in cases:
        done = run_command(args)
        assert done.returncode == 1, args
        # Its last line names the cause (after sort's own message, if any).
        last = done.stderr.decode().splitlines()[-1]
        assert last.startswith("python3 -m itemsim.recommendations: ")
        assert message in last, done.stderr
        assert done.stdout == b""


def test_a_reader_that_stops_early_is_a_write_error(tmp_path, programs):
    log = random_log(8)
    path, lists_path, dictionary = write_files(tmp_path, programs, log, ["cotally", "0", "0"])
    command = "%s -m itemsim.recommendations %s %s %s | head -1" % (
        sys.executable, lists_path, dictionary, path)
    done = subprocess.run(["/bin/bash", "-c", command + "; exit ${PIPESTATUS[0]}"],
                          capture_output=True, text=True, check=False)
    assert done.stdout == "user,item,score,rank\n"
    assert done.returncode == 1
    assert done.stderr == "python3 -m itemsim.recommendations: write error: Broken pipe\n"


def test_top_keeps_the_first_entries_of_each_list(tmp_path, programs):
    log = random_log(5)
    for run, args in ((itemsim.pairweave, (1, 0.5)), (itemsim.cotally, (1, 1))):
        full, short = run(log, *args), run(log, *args, top=3)
        lengths = np.diff(full.matrix.indptr)
        assert lengths.max() > 3
        assert (np.diff(short.matrix.indptr) == np.minimum(lengths, 3)).all()
        want = full.to_frame().groupby("item", sort=False).head(3).reset_index(drop=True)
        pd.testing.assert_frame_equal(short.to_frame(), want)
    _, lists_path, dictionary = write_files(tmp_path, programs, log, ["cotally", "1", "1"])
    text = [line.split("\t") for line in open(lists_path).read().splitlines()]
    short = itemsim.format_lines(itemsim.read_lists(lists_path, dictionary, top=2)).decode()
    assert short.splitlines() == [h + "\t" + ",".join(e.split(",")[:2]) for h, e in text]
    whole = itemsim.format_lines(itemsim.read_lists(lists_path, dictionary)).decode()
    assert whole == open(lists_path).read()
    # Without a dictionary the items are the file's ids.
    bare = itemsim.read_lists(lists_path)
    assert itemsim.format_lines(bare).decode() == whole
    assert (bare.item_ids == np.sort(bare.item_ids)).all() and bare.item_ids.dtype == np.uint64


@pytest.mark.parametrize("call,error,name", [
    (lambda r, log: ev.recommend(log, r, k=-1), ValueError, "k"),
    (lambda r, log: ev.recommend(log, r, k=0), ValueError, "k"),
    (lambda r, log: ev.recommend(log, r, k=2.5), TypeError, "k"),
    (lambda r, log: ev.recommend(log, r, k="3"), TypeError, "k"),
    (lambda r, log: ev.recommend(log, r, k=True), TypeError, "k"),
    (lambda r, log: ev.evaluate(log, log, r, k=[2, -1]), ValueError, "k"),
    (lambda r, log: ev.recommend(log, "lists.txt", k=2), TypeError, "result"),
    (lambda r, log: itemsim.recommend(r, log, k=-3), ValueError, "k"),
    (lambda r, log: itemsim.recommend(r, "Coffee beans"), TypeError, "history"),
    (lambda r, log: itemsim.recommend(r, log, user_col="who"), ValueError, "'who'"),
    (lambda r, log: itemsim.recommend(r, pd.DataFrame({"user": ["a", None], "item": ["x", "y"]})),
     ValueError, "'user'"),
    (lambda r, log: ev.split(log, holdout=1.5), TypeError, "holdout"),
    (lambda r, log: ev.split(log, fraction="0.2"), TypeError, "fraction"),
    (lambda r, log: ev.compare(log, "pairwise"), ValueError, "model"),
    (lambda r, log: ev.plot(ev.compare(log, k=[1]), "x.png", "accuracy"), ValueError, "metric"),
    (lambda r, log: itemsim.cotally(log, top=0), ValueError, "top"),
    (lambda r, log: itemsim.pairweave(log, top=1.5), TypeError, "top"),
])
def test_bad_arguments_name_themselves(call, error, name):
    log = pd.read_csv(os.path.join(ROOT, "examples", "ratings.csv")).rename(
        columns={"rating": "score"})
    result = itemsim.cotally(log, 2, 2)
    with pytest.raises(error) as raised:
        call(result, log)
    assert name in str(raised.value)
    assert "C++" not in str(raised.value) and "incompatible" not in str(raised.value)


def test_every_option_of_the_commands_has_a_line_of_help():
    for action in rec._parser()._actions + ev._parser()._actions:
        assert action.help, action.option_strings or action.dest


def test_the_command_shows_progress_on_a_terminal_only(tmp_path, programs):
    from test_evaluate import read_terminal
    log = random_log(6)
    path, lists_path, dictionary = write_files(tmp_path, programs, log, ["cotally", "1", "1"])
    args = [sys.executable, "-m", "itemsim.recommendations", str(lists_path), str(dictionary),
            str(path)]
    status, out, seen = read_terminal(args)
    assert status == 0, seen
    users = itemsim.recommend(itemsim.read_lists(lists_path, dictionary), log)["user"].nunique()
    assert "log: 4000 rows" in seen and "users: %d users" % users in seen
    piped = run_command(args[3:])
    assert piped.stderr == b"" and piped.stdout == out
    asked = run_command(args[3:] + ["--progress"])
    assert b"4000 rows" in asked.stderr and asked.stdout == out


def readme_block(section, language):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    start = text.index("\n## %s\n" % section)
    blocks, open_block = [], None
    for line in text[start:text.index("\n## ", start + 1)].splitlines(keepends=True):
        if line.startswith("```"):
            if open_block is None:
                open_block = (line[3:].strip(), [])
            else:
                blocks.append(open_block)
                open_block = None
        elif open_block is not None:
            open_block[1].append(line)
    return ["".join(lines) for kind, lines in blocks if kind == language]


def test_the_readme_recommendations_run_as_they_stand(tmp_path, programs):
    """The pipeline's files are made in a scratch build/, the README's
    commands run with build/ there and .venv/bin/python this Python."""
    build = tmp_path / "build"
    build.mkdir()
    for name, path in programs.items():
        os.symlink(path, build / name)
    os.symlink(os.path.join(ROOT, "examples"), tmp_path / "examples")
    pipeline = readme_block("From a log to named lists", "sh")[0]
    subprocess.run(["/bin/sh", "-ec", pipeline], cwd=tmp_path, check=True, capture_output=True)
    commands = readme_block("Recommendations", "sh")[0].replace(".venv/bin/python", sys.executable)
    shown = readme_block("Recommendations", "")[0]
    done = subprocess.run(["/bin/sh", "-ec", commands], cwd=tmp_path, capture_output=True,
                          text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown
    # The Python block prints the same rows (pandas' own layout).
    block = readme_block("Recommendations", "python")[0]
    ran = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True,
                         text=True, check=False)
    assert ran.returncode == 0, ran.stderr
    frame = pd.read_csv(io.StringIO(shown), float_precision="round_trip")
    assert ran.stdout.startswith(str(frame) + "\n")
    assert "Mug \"Big\"  7.61498     1" in ran.stdout


@pytest.mark.parametrize("dictionary,message", [
    ("1\ta\n2\tb\n3\tc\n", None),
    ("3\tc\n1\ta\n2\tb\n", None),                     # any line order: by id
    ("1\ta\n2\tb\n3\tc", None),                       # no final line feed
    ("1\ta\n2\tb\n3\tc\n1\tz\n", "line 4: id 1 appears twice"),
    ("1\ta\n2b\n3\tc\n", "line 2: not an id, a tab and a name"),
    ("1\ta\n2\tb\\q\n3\tc\n", "line 2: not an id, a tab and a name"),  # no such escape
    ("1\ta\n-2\tb\n3\tc\n", "line 2: not an id, a tab and a name"),
])
def test_the_dictionary_is_read_as_recordkit_names_reads_it(tmp_path, programs, dictionary,
                                                           message):
    lists = tmp_path / "lists"
    lists.write_text("1\t2:0.5,3:0.25\n2\t1:0.5\n3\t1:0.25\n")
    (tmp_path / "items.dict").write_text(dictionary)
    status, named = run_program(programs["recordkit"], ["names", tmp_path / "items.dict"],
                                lists.read_bytes())
    if message is None:
        assert status == 0
        result = itemsim.read_lists(lists, tmp_path / "items.dict")
        # Rows in id order whatever the line order, so that equal scores go to the lower id.
        assert list(result.item_ids) == ["a", "b", "c"]
        assert list(result.ids) == [1, 2, 3]
        frame = result.to_frame()
        ours = frame.assign(score=frame["score"].map(lambda s: "%g" % s))
        assert ours.to_csv(index=False, header=False).encode() == named
    else:
        assert status == 1
        with pytest.raises(ValueError, match=message):
            itemsim.read_lists(lists, tmp_path / "items.dict")


def test_a_dictionary_that_cannot_be_opened_is_an_os_error(tmp_path):
    lists = tmp_path / "lists"
    lists.write_text("1\t2:0.5\n2\t1:0.5\n")
    with pytest.raises(FileNotFoundError):
        itemsim.read_lists(lists, tmp_path / "none.dict")
    with pytest.raises(IsADirectoryError):
        itemsim.read_lists(lists, tmp_path)


def test_users_with_escaped_names_come_in_the_order_of_recordkit_records(tmp_path, programs):
    # Escaped, a line feed (\n) and a tab (\t) sort after "!" and a backslash
    # (\\) and before "~", where raw they come first; "é" (from byte 0xc3)
    # after every ASCII name.
    names = ["a\tb", "a!", "a~", "a\nb", "a\\", "é", "z", "a"]
    log = pd.DataFrame({"user": np.repeat(names, 2), "item": ["x", "y"] * len(names),
                        "score": np.arange(2 * len(names)) + 1})
    csv = log.to_csv(index=False).encode()
    status, records = run_program(programs["recordkit"], ["records", "-H", tmp_path / "d"], csv)
    assert status == 0
    want = sorted(names, key=name_key)
    assert want == ["a", "a!", "a\\", "a\nb", "a\tb", "a~", "z", "é"]
    # Each user's two scores tell the record lines apart.
    scores = {n: 2 * names.index(n) + 1 for n in names}
    assert records.decode().splitlines() == ['{"1":%d,"2":%d}' % (scores[n], scores[n] + 1)
                                             for n in want]
    status, lines = run_program(programs["cotally"], [0, 0, 0], records)
    assert itemsim.format_lines(itemsim.cotally(log)) == lines
    # Recommendations by name give the users in that order too.
    got = itemsim.recommend(itemsim.cotally(log), log.assign(item="x"), k=1)
    assert list(got["user"]) == want and set(got["item"]) == {"y"}
