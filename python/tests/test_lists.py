"""The package's lists, printed by the writer, against the programs' output."""

import io

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import itemsim
from conftest import random_records, records_matrix, run_program

CASES = [  # (seed, first parameter, second parameter, threads)
    (1, 1.0, 0.0, 1), (2, 1.0, 0.5, 4), (3, 0.5, 0.0, 2), (4, 1.5, 1.0, 3), (5, 1.0, 0.0, None),
]


@pytest.mark.parametrize("seed,a,b,threads", CASES)
@pytest.mark.parametrize("model", ["pairweave", "cotally"])
def test_sparse_lists_are_the_programs_lines(programs, model, seed, a, b, threads):
    records, text = random_records(seed)
    m, ids = records_matrix(records)
    status, expected = run_program(programs[model], [a, b, 0], text, threads or 1)
    result = getattr(itemsim, model)(m, a, b, item_ids=ids, threads=threads)
    assert status == 0
    assert itemsim.format_lines(result) == expected
    assert len(expected) > 0


@pytest.mark.parametrize("model", ["pairweave", "cotally"])
def test_float32_and_int32_give_the_same_lists(model):
    records, _ = random_records(7)
    wide, ids = records_matrix(records)
    narrow, _ = records_matrix(records, np.float32, np.int32)
    run = getattr(itemsim, model)
    assert itemsim.format_lines(run(wide, item_ids=ids)) == \
        itemsim.format_lines(run(narrow, item_ids=ids))


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("model", ["pairweave", "cotally"])
def test_columns_in_any_id_order_give_the_programs_lines(programs, model, threads):
    # Rows come out of the models by id; columns whose ids do not ascend
    # (reversed, then shuffled) must still get their own rows.
    records, text = random_records(12)
    m, ids = records_matrix(records)
    expected = run_program(programs[model], [1.0, 0.0, 0], text, threads)[1]
    rng = np.random.default_rng(12)
    for order in (np.arange(len(ids))[::-1], rng.permutation(len(ids))):
        # Column c moves to place[c]; each record keeps its token order.
        place = np.argsort(order)
        moved = sp.csr_matrix((m.data, place[m.indices], m.indptr), shape=m.shape)
        result = getattr(itemsim, model)(moved, 1.0, 0.0, item_ids=ids[order], threads=threads)
        assert list(result.ids) == list(ids[order])
        assert itemsim.format_lines(result) == expected


def test_default_item_ids_are_column_numbers(programs):
    m, _ = records_matrix(random_records(8)[0])
    result = itemsim.pairweave(m)
    lines = "".join("{" + ",".join('"%d":%r' % (c, float(v)) for c, v in
                                   zip(m.indices[m.indptr[u]:m.indptr[u + 1]],
                                       m.data[m.indptr[u]:m.indptr[u + 1]])) + "}\n"
                    for u in range(m.shape[0])).encode()
    assert itemsim.format_lines(result) == run_program(programs["pairweave"], [1, 0, 0], lines)[1]
    assert list(result.item_ids) == list(range(m.shape[1]))


def named_log(seed):
    """A log with string names that need quoting and escaping, users whose
    byte order is not their numeric order, and repeated rows."""
    rng = np.random.default_rng(seed)
    items = ["tea, green", 'mug "big"', "back\\slash", "tab\there", "é café", "b", "a", "10",
             "9", "x y"] + ["item%d" % i for i in range(30)]
    users = ["u%d" % u for u in rng.integers(0, 150, 2500)]
    users = [u.replace("u1", "U\\1") for u in users]
    return pd.DataFrame({"who": users, "what": rng.choice(items, 2500),
                         "stars": np.round(rng.random(2500) * 5, 1)})


@pytest.mark.parametrize("model,a,b", [("pairweave", 1.0, 0.5), ("cotally", 1.0, 1.0)])
def test_frame_lists_are_the_recordkit_pipeline(programs, tmp_path, model, a, b):
    log = named_log(11)
    csv = log.to_csv(index=False).encode()
    dictionary = tmp_path / "items.dict"
    status, records = run_program(programs["recordkit"], ["records", "-H", "-u", "who", "-i",
                                                          "what", "-s", "stars", dictionary], csv)
    assert status == 0
    status, lines = run_program(programs[model], [a, b, 0], records)
    status, named = run_program(programs["recordkit"], ["names", "-H", dictionary], lines)
    result = getattr(itemsim, model)(log, a, b, user_col="who", item_col="what",
                                     score_col="stars")
    assert itemsim.format_lines(result) == lines
    frame = result.to_frame()
    ours = frame.assign(score=frame["score"].map(lambda s: "%g" % s)).to_csv(index=False)
    assert ours.encode() == named.replace(b"\r\n", b"\n")
    assert list(pd.read_csv(io.BytesIO(named)).columns) == ["item", "neighbour", "score"]


def test_integer_users_sort_as_their_texts(programs, tmp_path):
    # Users 9 and 10 go in the order "10" < "9", as recordkit's sort has them.
    log = pd.DataFrame({"user": [9, 9, 9, 10, 10, 10], "item": [1, 2, 3, 1, 2, 3],
                        "score": [0.1, 0.2, 0.3, 0.7, 0.1, 0.3]})
    status, records = run_program(programs["recordkit"], ["records", "-H", tmp_path / "d"],
                                  log.to_csv(index=False).encode())
    assert records.splitlines()[0] == b'{"1":0.7,"2":0.1,"3":0.3}'
    status, lines = run_program(programs["cotally"], [0, 0, 0], records)
    assert itemsim.format_lines(itemsim.cotally(log)) == lines


@pytest.mark.parametrize("users", [
    [2**70, 2**70, 2**70, 5, 5, 5],                  # Python integers past int64
    [1e19, 1e19, 1e19, 9.0, 9.0, 9.0],               # whole floats past int64
    [2**64 - 1, 2**64 - 1, 2**64 - 1, 10, 10, 10],   # uint64
])
def test_ids_past_int64_are_named_by_their_texts(programs, tmp_path, users):
    # As the frame written as CSV names them: "10000000000000000000" < "9".
    log = pd.DataFrame({"user": pd.Series(users, dtype=object if users[0] == 2**70 else None),
                        "item": [1, 2, 3, 1, 2, 3], "score": [0.1, 0.2, 0.3, 0.7, 0.1, 0.3]})
    texts = ["%d" % u for u in users]
    csv = "user,item,score\n" + "".join("%s,%d,%r\n" % (u, i, s) for u, i, s in
                                          zip(texts, log["item"], log["score"]))
    status, records = run_program(programs["recordkit"], ["records", "-H", tmp_path / "d"],
                                  csv.encode())
    assert status == 0
    status, lines = run_program(programs["cotally"], [0, 0, 0], records)
    assert itemsim.format_lines(itemsim.cotally(log)) == lines
    # As items, they keep their values: labels that print as the texts.
    result = itemsim.cotally(log.assign(item=log["user"], user=log["item"]))
    assert [str(label) for label in result.item_ids] == list(dict.fromkeys(texts))


def test_to_frame_is_best_first_with_labels():
    log = pd.DataFrame({"user": ["a", "a", "b", "b", "c", "c", "c"],
                        "item": ["x", "y", "x", "y", "x", "y", "z"],
                        "score": [1.0, 1, 1, 1, 1, 1, 1]})
    frame = itemsim.pairweave(log).to_frame()
    # x and y share three users, z one with each: only x-y is scored.
    assert frame[["item", "neighbour"]].values.tolist() == [["x", "y"], ["y", "x"]]
    assert frame["score"][0] == frame["score"][1] > 0
    assert frame["score"].dtype == np.float32
    frame = itemsim.cotally(log.assign(score=[1.0, 2, 1, 2, 1, 2, 3])).to_frame()
    assert frame["item"].tolist() == ["x", "x", "y", "y", "z", "z"]
    assert (frame["score"].to_numpy()[::2] >= frame["score"].to_numpy()[1::2]).all()


def test_too_few_items_give_no_lists():
    log = pd.DataFrame({"user": ["a", "a"], "item": ["x", "x"], "score": [1.0, 1.0]})
    result = itemsim.pairweave(log)
    assert result.matrix.nnz == 0 and itemsim.format_lines(result) == b""


def plain_log():
    rng = np.random.default_rng(21)
    return pd.DataFrame({"user": rng.integers(0, 40, 600), "item": rng.integers(0, 30, 600),
                         "score": rng.integers(0, 4, 600)})


def texts(values):
    return np.array(["i%d" % v for v in values], dtype=object)


SAME_VALUES = [  # a column, its values in numpy, the same values in another dtype
    ("user", lambda c: c, lambda c: pd.array(c, dtype="Int64")),
    ("user", lambda c: c, lambda c: pd.array(c, dtype="Float64")),
    ("user", lambda c: c, lambda c: pd.array([str(v) for v in c], dtype="string")),
    ("item", lambda c: c, lambda c: pd.array(c, dtype="UInt64")),
    ("item", lambda c: c, pd.Categorical),
    ("item", texts, lambda c: pd.Categorical(texts(c))),
    ("score", lambda c: c, lambda c: pd.array(c, dtype="Int64")),
    ("score", lambda c: c, lambda c: pd.array(c, dtype="Float64")),
]


@pytest.mark.parametrize("column,plain,other", SAME_VALUES)
@pytest.mark.parametrize("model", ["pairweave", "cotally"])
def test_nullable_and_categorical_columns_give_the_lists_of_their_values(model, column, plain,
                                                                         other):
    log = plain_log()
    values = log[column].to_numpy()
    run = getattr(itemsim, model)
    expected = itemsim.format_lines(run(log.assign(**{column: plain(values)}), 0.5, 1))
    assert len(expected) > 0
    got = run(log.assign(**{column: other(values)}), 0.5, 1, threads=np.int64(2))
    assert itemsim.format_lines(got) == expected


@pytest.mark.parametrize("model", ["pairweave", "cotally"])
def test_an_empty_frame_of_any_columns_gives_no_lists(programs, tmp_path, model):
    status, records = run_program(programs["recordkit"], ["records", "-H", tmp_path / "d"],
                                  b"user,item,score\n")
    assert status == 0 and records == b""
    status, lines = run_program(programs[model], [1, 0, 0], records)
    assert lines == b""
    for empty in (pd.DataFrame(columns=["user", "item", "score"]),
                  pd.DataFrame({"user": pd.Series([], dtype="string"),
                                "item": pd.Series([], dtype="Int64"),
                                "score": pd.Series([], dtype=object)})):
        result = getattr(itemsim, model)(empty)
        assert result.matrix.shape == (0, 0) and itemsim.format_lines(result) == b""


@pytest.mark.parametrize("model", ["pairweave", "cotally"])
def test_default_ids_are_those_of_the_columns_used(programs, model):
    # 10**12 columns: ids for every column would take 8 TB.
    columns = [7, 10**12 - 1, 123456789012, 7, 10**12 - 1, 123456789012, 5, 7]
    rows = [0, 0, 0, 1, 1, 1, 2, 2]
    scores = [1.0, 2.0, 0.5, 1.5, 1.0, 2.0, 1.0, 3.0]
    m = sp.csr_matrix((scores, (rows, columns)), shape=(3, 10**12))
    text = "".join("{" + ",".join('"%d":%r' % (c, s) for c, s in
                                  zip(m.indices[m.indptr[u]:m.indptr[u + 1]],
                                      m.data[m.indptr[u]:m.indptr[u + 1]])) + "}\n"
                   for u in range(3)).encode()
    result = getattr(itemsim, model)(m, 1, 0)
    expected = run_program(programs[model], [1, 0, 0], text)[1]
    assert itemsim.format_lines(result) == expected and len(expected) > 0
    assert list(result.item_ids) == [5, 7, 123456789012, 10**12 - 1]
    assert result.matrix.shape == (4, 4)
    # So too on a narrow matrix with a column no entry is in.
    narrow = sp.csr_matrix(np.array([[1.0, 0, 2, 1], [1, 0, 2, 1]]))
    assert list(getattr(itemsim, model)(narrow).item_ids) == [0, 2, 3]
