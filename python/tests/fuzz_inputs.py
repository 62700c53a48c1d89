"""A seeded random fuzzer of the package's input checks.

It calls itemsim.pairweave and itemsim.cotally on random sparse matrices
and DataFrames: odd dtypes and shapes, NaN, infinite, negative and huge ids
and scores, empty inputs, object and mixed columns, pandas' nullable and
categorical columns with their missing values, matrices of 10**12 columns,
corrupted CSR arrays, thread counts that are no count (which must be
refused). Every call must either raise ValueError or TypeError with a message, or
give exactly the lines the command-line programs give for the same
records, formed as the package's documentation says (for a frame, through
``recordkit records`` on the frame written as CSV). Anything else is a
finding: another exception, a warning of a lossy cast, different lines, or
lines for an input whose records cannot be formed at all.

    build/venv/bin/python python/tests/fuzz_inputs.py --seconds 60 --seed 7

prints the cases tried and exits with status 1 at the first finding,
with the seed and case number that repeat it.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import traceback
import warnings

import numpy as np
import pandas as pd
import scipy.sparse as sp

import itemsim
from programs import bin_dir

PARAMETERS = [0.0, 0.5, 1.0, -1.0, 2.0, 1e-30, float("inf"), float("nan")]
HUGE = [2**32 - 1, 2**32, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1]
NAMES = ["a", "b", "tea, green", 'mug "big"', "back\\slash", "tab\there", "line\nbreak",
         "cr\r", "nul\0", "", " padded ", "007", "7", "\ufeffbom", "café", "-3"]


class Finding(AssertionError):
    pass


# Forming the records as documented.

def id_value(value):
    """An id of a sparse matrix's item_ids: an integer in [0, 2**64), or a
    whole float there; None when it is no id."""
    if isinstance(value, (bool, np.bool_)):
        return None
    if isinstance(value, (int, np.integer)):
        value = int(value)
        return value if 0 <= value < 2**64 else None
    if isinstance(value, (float, np.floating)):
        value = float(value)
        if value != value or value in (float("inf"), float("-inf")) or value != int(value):
            return None
        return int(value) if 0 <= int(value) < 2**64 else None
    return None


def score_text(value):
    """A score as a record token holds it; the programs round it to float."""
    if isinstance(value, (bool, np.bool_)):
        return "1" if value else "0"
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    value = float(value)
    if value != value:
        return "nan"
    if value in (float("inf"), float("-inf")):
        return "inf" if value > 0 else "-inf"
    return repr(value)


def sparse_record_text(matrix, item_ids):
    """The record lines of a sparse matrix: row u, its stored entries in CSR
    order (after tocsr() for other formats); None when they cannot be
    formed."""
    if matrix.ndim != 2:
        return None
    csr = matrix if matrix.format == "csr" else matrix.tocsr()
    rows, columns = csr.shape
    if item_ids is None:
        ids = range(columns)  # not a list: a matrix may have 10**12 columns
    else:
        values = np.asarray(item_ids)
        if values.ndim != 1 or len(values) != columns:
            return None
        ids = [id_value(v) for v in values.tolist()]
        if None in ids or len(set(ids)) != len(ids):
            return None
    indptr, indices, data = csr.indptr, csr.indices, csr.data
    if len(indptr) != rows + 1 or indptr[0] != 0 or indptr[-1] != len(indices) or \
            len(indices) != len(data) or (np.diff(indptr) < 0).any():
        return None
    if data.dtype.kind not in "fiub" or data.dtype == np.float16:
        return None
    lines = []
    for u in range(rows):
        tokens = []
        for k in range(indptr[u], indptr[u + 1]):
            if not 0 <= indices[k] < columns:
                return None
            tokens.append('"%d":%s' % (ids[indices[k]], score_text(data[k].item())))
        lines.append("{" + ",".join(tokens) + "}\n")
    return "".join(lines).encode()


def name_text(value):
    """The text of a frame's id, as the frame written as CSV holds it: an
    integer (a whole float as one) or a string; None for anything else."""
    if isinstance(value, (bool, np.bool_)) or value is None:
        return None
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        value = float(value)
        if value != value or value in (float("inf"), float("-inf")) or value != int(value):
            return None
        return str(int(value))
    if isinstance(value, str):
        return value
    return None


def csv_field(text):
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def frame_csv(frame, user_col, item_col, score_col):
    """The frame as a CSV log of (user, item, score) rows, or None when a
    value is no id or no finite score."""
    rows = ["user,item,score\n"]
    for user, item, score in zip(frame[user_col].tolist(), frame[item_col].tolist(),
                                 frame[score_col].tolist()):
        user, item = name_text(user), name_text(item)
        if user is None or item is None or isinstance(score, str) or score is None:
            return None
        if not isinstance(score, (bool, int, float, np.generic)):
            return None
        text = score_text(score)
        if text in ("nan", "inf", "-inf"):
            return None
        rows.append(",".join([csv_field(user), csv_field(item), text]) + "\n")
    try:
        return "".join(rows).encode("utf-8")
    except UnicodeEncodeError:
        return None


def run(binary, args, stdin, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads or 1))
    done = subprocess.run([binary] + [str(a) for a in args], input=stdin, capture_output=True,
                          env=env, check=False)
    return done.returncode, done.stdout, done.stderr


def arg_text(value):
    return "nan" if value != value else repr(float(value))


# Random inputs.

def pick(rng, values):
    """One of `values` as it is (numpy's choice would make them one dtype)."""
    return values[int(rng.integers(0, len(values)))]

def random_scores(rng, n):
    kind = rng.integers(0, 11)
    if kind == 9:
        return pd.array(with_missing(rng, np.round(rng.random(n) * 2, 1), None),
                        dtype="Float64")
    if kind == 10:
        dtype = pick(rng, ["boolean", "Int64"])
        values = rng.integers(0, 2, n).astype(bool if dtype == "boolean" else int)
        return pd.array(with_missing(rng, values, None), dtype=dtype)
    if kind == 0:
        return rng.integers(-5, 6, n).astype(rng.choice([np.int8, np.int32, np.int64, np.uint8]))
    if kind == 1:
        return rng.integers(0, 2, n).astype(bool)
    if kind == 2:
        return rng.choice(np.array([0.5, 1.0, 1e300, -1e300, 1e39, 1e-45, 5e-324], dtype=float), n)
    if kind == 3:
        values = np.round(rng.random(n) * 3, 1)
        values[rng.random(n) < 0.2] = rng.choice([np.nan, np.inf, -np.inf, -0.0])
        return values
    if kind == 4:
        return np.round(rng.random(n) * 2, 2).astype(np.float32)
    if kind == 5:
        return np.array(HUGE, dtype=np.uint64)[rng.integers(0, len(HUGE), n)]
    if kind == 6:
        return np.round(rng.random(n), 2).astype(rng.choice([np.float16, np.complex64]))
    if kind == 7:
        return np.array([pick(rng, [1.5, "2", None, 3]) for _ in range(n)], dtype=object)
    return np.round(rng.random(n) * 2 - 0.5, int(rng.integers(0, 3)))


def random_item_ids(rng, columns):
    kind = rng.integers(0, 10)
    if kind < 3:
        return None
    if kind == 3:
        return rng.choice(2**40, size=columns, replace=False).astype(np.uint64) * 3 + 1
    if kind == 4:
        ids = np.arange(columns, dtype=np.int64) - int(rng.integers(0, 2))
        return ids
    if kind == 5:
        values = np.arange(columns, dtype=float) * rng.choice([1.0, 0.5, 1e19, 2.0**63])
        if columns and rng.random() < 0.5:
            values[rng.integers(0, columns)] = rng.choice([np.nan, np.inf, -1.0, 1e20])
        return values
    if kind == 6:
        return [pick(rng, HUGE + [2**64, -1]) for _ in range(columns)]
    if kind == 7:
        return np.array([str(c) for c in range(columns)])
    if kind == 8:
        return np.arange(columns + int(rng.integers(-1, 2)), dtype=np.uint64)
    return np.zeros((columns, 1), dtype=np.uint64) if rng.random() < 0.5 else \
        np.array(rng.integers(0, 3, columns), dtype=np.uint64)  # repeats, often


def random_sparse(rng):
    rows = int(rng.choice([0, 1, 2, 5, 30]))
    # Now and then far more columns than ids could be made for, a few used.
    wide = rng.random() < 0.1
    columns = 10**12 if wide else int(rng.choice([0, 1, 2, 4, 12]))
    most = rows * 3 if wide else rows * columns * 2
    nnz = int(rng.integers(0, most + 1)) if rows and columns else 0
    data = np.asarray(random_scores(rng, nnz))
    r = rng.integers(0, max(rows, 1), nnz)
    if wide:
        c = rng.choice(np.array([0, 5, 2**31, 2**40 + 1, 10**12 - 1]), nnz)
    else:
        c = rng.integers(0, max(columns, 1), nnz)
    try:
        matrix = sp.coo_matrix((data, (r, c)), shape=(rows, columns))
    except (TypeError, ValueError):
        matrix = sp.coo_matrix((rows, columns))
    forms = ["csr", "csr_unsorted", "coo", "csr_array", "broken"]
    if not wide:  # these take room for every column
        forms += ["csc", "lil", "dok"]
    form = pick(rng, forms)
    if form == "csr_unsorted" and nnz:
        # Entries in record order rather than column order, duplicates kept.
        order = np.lexsort((rng.random(nnz), r))
        indptr = np.searchsorted(r[order], np.arange(rows + 1))
        matrix = sp.csr_matrix((data[order], c[order], indptr), shape=(rows, columns))
    elif form == "broken" and matrix.nnz:
        matrix = matrix.tocsr()
        what = rng.integers(0, 4) if len(matrix.indices) else 1
        if what == 0:
            matrix.indices[rng.integers(0, len(matrix.indices))] = rng.choice([columns, -1])
        elif what == 1:
            matrix.indptr[-1] += 1
        elif what == 2 and rows > 1:
            matrix.indptr[1] = matrix.indptr[-1] + 1
        else:
            matrix.data = matrix.data[:-1]
    elif form in ("csc", "coo", "lil", "dok"):
        try:
            matrix = matrix.asformat(form)
        except (TypeError, ValueError):
            pass
    elif form == "csr_array":
        matrix = sp.csr_array(matrix)
    elif form.startswith("csr"):
        matrix = matrix.tocsr()
    return matrix, None if wide else random_item_ids(rng, columns)


def with_missing(rng, values, missing):
    """`values` as a list of Python values, one of them `missing` now and then."""
    values = np.asarray(values).tolist()
    if values and rng.random() < 0.5:
        values[rng.integers(0, len(values))] = missing
    return values


def random_id_column(rng, n):
    kind = rng.integers(0, 13)
    if kind == 9:
        return pd.array(with_missing(rng, rng.integers(0, 6, n), None),
                        dtype=pick(rng, ["Int64", "UInt64", "Float64"]))
    if kind == 10:
        return pd.array(with_missing(rng, rng.choice(NAMES, n), pd.NA), dtype="string")
    if kind == 11:
        return pd.Categorical(with_missing(rng, rng.choice(["p", "q", "7"], n), None))
    if kind == 12:
        return pd.Categorical(with_missing(rng, rng.integers(0, 6, n), np.nan))
    if kind == 0:
        return rng.integers(-3, 6, n)
    if kind == 1:
        return np.array(HUGE, dtype=np.uint64)[rng.integers(0, len(HUGE), n)]
    if kind == 2:
        values = rng.integers(0, 6, n).astype(float)
        if n and rng.random() < 0.5:
            values[rng.integers(0, n)] = rng.choice([np.nan, 0.5, np.inf, -2.0, 1e19, 1e20])
        return values
    if kind == 3:
        return np.array([str(v) for v in rng.choice(NAMES, n)], dtype=object)
    if kind == 4:
        return np.array([pick(rng, [1, "1", "x", 2**64 - 1]) for _ in range(n)], dtype=object)
    if kind == 5:
        return np.array([pick(rng, [1, None, "x"]) for _ in range(n)], dtype=object)
    if kind == 6:
        return np.array([pick(rng, [0, 5, 2**63, 2**64 - 1, 2**70]) for _ in range(n)],
                        dtype=object)
    if kind == 7:
        return pd.Categorical(rng.choice(["p", "q"], n))
    return rng.integers(0, 2, n).astype(bool)


def random_frame(rng):
    n = int(rng.choice([0, 1, 3, 10, 40]))
    frame = pd.DataFrame({"user": random_id_column(rng, n) if rng.random() < 0.3 else
                          np.array(["u%d" % u for u in rng.integers(0, 8, n)], dtype=object),
                          "item": random_id_column(rng, n) if rng.random() < 0.5 else
                          rng.integers(0, 6, n),
                          "score": random_scores(rng, n) if rng.random() < 0.5 else
                          np.round(rng.random(n) * 2, 1)})
    columns = {"user_col": "user", "item_col": "item", "score_col": "score"}
    if rng.random() < 0.05:
        columns[pick(rng, list(columns))] = "missing"
    return frame, columns


# One case.

BAD_THREADS = [2.5, "2", 2**63, 0, -1, True]


def random_threads(rng, counts):
    return pick(rng, counts) if rng.random() < 0.9 else pick(rng, BAD_THREADS)


def check_threads_refused(threads, result):
    if result is not None and any(threads is bad for bad in BAD_THREADS):
        raise Finding("accepted threads=%r" % (threads,))

def call(model, data, a, b, threads, **keywords):
    """The package's result, or None after a clean refusal."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # a lossy cast is a finding
        try:
            return getattr(itemsim, model)(data, a, b, threads=threads, **keywords)
        except (ValueError, TypeError) as error:
            if not str(error):
                raise Finding("a refusal without a message: %r" % error)
            return None


def check_lines(programs, model, a, b, threads, records, result):
    status, out, err = run(programs[model], [arg_text(a), arg_text(b), 0], records, threads)
    if status not in (0, 255):
        raise Finding("the program failed (%d): %s" % (status, err.decode(errors="replace")))
    lines = itemsim.format_lines(result)
    if lines != out:
        raise Finding("lines differ from the program's:\n%r\n%r" % (lines[:300], out[:300]))


def sparse_case(programs, rng):
    matrix, item_ids = random_sparse(rng)
    model = pick(rng, ["pairweave", "cotally"])
    a, b = pick(rng, PARAMETERS), pick(rng, PARAMETERS)
    threads = random_threads(rng, [None, 1, 2, 3])
    result = call(model, matrix, a, b, threads, item_ids=item_ids)
    check_threads_refused(threads, result)
    if result is None:
        return "refused"
    records = sparse_record_text(matrix, item_ids)
    if records is None:
        raise Finding("accepted a matrix whose records cannot be formed: %r, item_ids %r"
                      % (matrix, item_ids))
    check_lines(programs, model, a, b, threads, records, result)
    return "lines"


def frame_case(programs, rng, scratch):
    frame, columns = random_frame(rng)
    model = pick(rng, ["pairweave", "cotally"])
    a, b = pick(rng, PARAMETERS), pick(rng, PARAMETERS)
    threads = random_threads(rng, [None, 1, 2])
    result = call(model, frame, a, b, threads, **columns)
    check_threads_refused(threads, result)
    if result is None:
        return "refused"
    log = frame_csv(frame, columns["user_col"], columns["item_col"], columns["score_col"])
    if log is None:
        raise Finding("accepted a frame that is no log of ids and scores:\n%r\n%s"
                      % (frame, frame.dtypes))
    dictionary = os.path.join(scratch, "items.dict")
    status, records, err = run(programs["recordkit"], ["records", "-H", dictionary], log, 1)
    if status != 0:
        raise Finding("recordkit refused the frame's log: %s" % err.decode(errors="replace"))
    check_lines(programs, model, a, b, threads, records, result)
    return "lines"


def fuzz(programs, seed, cases=None, seconds=None, verbose=False):
    """Runs `cases` cases from `seed`, or as many as `seconds` allow; returns
    how many ended refused and how many with the programs' lines."""
    outcomes = {"refused": 0, "lines": 0}
    deadline = None if seconds is None else time.monotonic() + seconds
    case = 0
    with tempfile.TemporaryDirectory() as scratch:
        while case != cases and (deadline is None or time.monotonic() < deadline):
            rng = np.random.default_rng([seed, case])
            try:
                if case % 2 == 0:
                    outcome = sparse_case(programs, rng)
                else:
                    outcome = frame_case(programs, rng, scratch)
            except Finding as finding:
                raise Finding("seed %d, case %d: %s" % (seed, case, finding)) from None
            except Exception:  # anything but a clean refusal
                raise Finding("seed %d, case %d: %s" % (seed, case, traceback.format_exc()))
            outcomes[outcome] += 1
            case += 1
            if verbose and case % 100 == 0:
                print("%d cases: %s" % (case, outcomes), flush=True)
    return outcomes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    programs = {p: os.path.join(bin_dir(), p) for p in ("pairweave", "cotally", "recordkit")}
    print("seed %d" % args.seed)
    try:
        outcomes = fuzz(programs, args.seed, seconds=args.seconds, verbose=True)
    except Finding as finding:
        print("finding: %s" % finding)
        return 1
    print("no finding: %s" % outcomes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
