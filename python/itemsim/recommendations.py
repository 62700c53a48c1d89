"""Recommendations for users from item-to-item similarity lists.

What a user is recommended (itemsim.recommend, the command below and the
evaluation's recommendations all follow this one definition, computed by
one C++ routine):

* The user's history: the distinct items of its rows that the lists know
  (an item without a row in the lists has no neighbours and adds nothing).
* Candidate j scores sum(S[i, j] for the items i of the history), S the
  lists (row i: i's neighbours with their float32 scores), summed in
  double precision over i in the lists' item order, each row in its
  stored order.
* The history's items are no candidates, nor is an item whose sum is 0.
* The user gets its best k candidates, highest score first. Equal scores
  go by the lists' item order, the earlier item first: for lists read
  from a file with recordkit's dictionary, the lower dictionary id (the
  item that the log named first); for a DataFrame's lists, the item the
  frame named first.
* Users come in the byte order of their names as text (escaped as
  recordkit escapes them), the order of ``recordkit records``; a user
  with no candidate gets no rows.

A lists file holds scores to 6 significant digits, so recommendations from
a file can differ in the last digits from those of the Result it was
written from.

The command line, over recordkit's files and a log of user, item rows::

    python3 -m itemsim.recommendations [-k 10] [--top N] lists dictionary < log.csv

writes ``user,item,score,rank`` CSV rows. It groups the log by user with
sort(1) (under LC_ALL=C, spilling to temporary files as recordkit records
does), so its memory is bounded by the lists and a batch of users, not by
the log.
"""

import argparse
import csv
import io
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import scipy.sparse as sp

import itemsim
from itemsim import _core
from itemsim._lists import check_count

__all__ = ["recommend", "read_lists", "top_k", "main"]

# Every byte but the separators of a similarity line's entries.
_NOT_SEPARATORS = bytes(b for b in range(256) if b not in b":,")


def top_k(indptr, indices, result, k, threads=None):
    """(places, scores), each users by k: the best k candidates of every row
    of the CSR history (indptr, indices: distinct places into the lists'
    items, ascending) as the module defines them, -1 and 0 where fewer.
    Scored in C++ on `threads` threads (all cores by default)."""
    k = check_count(k, "k")
    s = result.matrix
    return _core.recommend(np.asarray(indptr, dtype=np.int64), np.asarray(indices, dtype=np.int64),
                           s.indptr.astype(np.int64), s.indices.astype(np.int64),
                           s.data.astype(np.float32, copy=False), k, threads=threads)


def _named_top_k(indptr, indices, result, k, threads):
    """top_k() for the frames by name: a user has fewer candidates than the
    lists have items, so no wider arrays than that are made for a large k."""
    return top_k(indptr, indices, result, min(k, max(result.matrix.shape[0], 1)), threads)


def _check_result(result):
    if not isinstance(result, itemsim.Result):
        raise TypeError("result must be an itemsim.Result (read_lists() reads one from a file), "
                        "not %s" % type(result).__name__)


def _name_order(names):
    """The places of `names` in the order recordkit records gives users."""
    texts = np.empty(len(names), dtype=object)
    texts[:] = list(names)
    return _core.name_order(texts)


def _rows_frame(user_names, places, scores, labels):
    """The (user, item, score, rank) rows of users' recommendations."""
    has = places >= 0
    frame = pd.DataFrame({"item": np.asarray(labels)[places[has]], "score": scores[has],
                          "rank": np.nonzero(has)[1] + 1})
    if user_names is not None:
        frame.insert(0, "user", np.repeat(np.asarray(user_names), has.sum(axis=1)))
    return frame


def _refuse_missing(column, what):
    if column.isna().any():
        raise ValueError("%s holds a missing value where a name is expected" % what)


def _frame_recommend(result, history, k, user_col, item_col, threads):
    for name in (user_col, item_col):
        if name not in history.columns:
            raise ValueError("no column %r; the history has %s" % (name, list(history.columns)))
        _refuse_missing(history[name], "column %r" % name)
    items = result.matrix.shape[0]
    places = pd.Index(result.item_ids).get_indexer(history[item_col])
    known = places >= 0
    codes, names = pd.factorize(history[user_col].to_numpy()[known])
    by_name = _name_order(names)
    row_of = np.empty(len(names), dtype=np.int64)
    row_of[by_name] = np.arange(len(names))
    keys = np.unique(row_of[codes] * items + places[known])
    indptr = np.zeros(len(names) + 1, dtype=np.int64)
    np.cumsum(np.bincount(keys // max(items, 1), minlength=len(names)), out=indptr[1:])
    recs, scores = _named_top_k(indptr, keys % max(items, 1), result, k, threads)
    return _rows_frame(np.asarray(names, dtype=object)[by_name], recs, scores, result.item_ids)


def recommend(result, history, k=10, *, user_col="user", item_col="item", threads=None):
    """The recommendations of `result`'s lists (a Result: of pairweave(),
    cotally() or read_lists()) as the module defines them.

    `history` a DataFrame of user and item columns (other columns are not
    read): a DataFrame (user, item, score, rank), each user's best k items
    by rank 1, 2, ..., users in the byte order of their names. `history` a
    list (or array, Series) of one user's items: a DataFrame (item, score,
    rank). Items are matched with result.item_ids; items the lists do not
    know are left out. Runs on `threads` threads (all cores by default)."""
    _check_result(result)
    k = check_count(k, "k")
    if isinstance(history, pd.DataFrame):
        return _frame_recommend(result, history, k, user_col, item_col, threads)
    if isinstance(history, (str, bytes)) or not hasattr(history, "__iter__"):
        raise TypeError("history must be a DataFrame or a list of one user's items, not %s"
                        % type(history).__name__)
    items = pd.Series(list(history), dtype=object)
    _refuse_missing(items, "history")
    places = np.unique(pd.Index(result.item_ids).get_indexer(items))
    places = places[places >= 0]
    recs, scores = _named_top_k([0, len(places)], places, result, k, threads)
    return _rows_frame(None, recs, scores, result.item_ids)


def _id_lines(path, refusal):
    """(where, id, rest) of every line "ID<TAB>REST" of the file at `path`,
    where naming its line; a line that is not so raises ValueError("WHERE:
    " + refusal)."""
    with open(path, "rb") as lines:
        for number, line in enumerate(lines, 1):
            where = "%s: line %d" % (path, number)
            head, tab, rest = line.rstrip(b"\n").partition(b"\t")
            if not tab or not head.isdigit() or int(head) >= 2**64:
                raise ValueError("%s: %s" % (where, refusal))
            yield where, int(head), rest


def _read_dictionary(path):
    """(ids, names) of recordkit's dictionary, ids ascending, read by
    recordkit's own reader."""
    with open(path, "rb"):  # one that cannot be opened: the OSError that open() raises
        pass
    ids, names = _core.read_dictionary(os.fspath(path))
    return ids, np.array(names, dtype=object)


def _parse_entries(rest, where):
    """(neighbour ids, scores) of one similarity line's entries."""
    count = rest.count(b":")
    parts = np.array(rest.replace(b":", b",").split(b","))
    ids = parts[0::2]
    # The separators alone must read ":,:,...,:"; ids must be plain digits.
    if (count == 0 or rest.translate(None, _NOT_SEPARATORS) != b":" + b",:" * (count - 1)
            or not b"".join(ids).isdigit() or np.char.str_len(ids).min() == 0):
        raise ValueError("%s: an entry is not neighbour:score" % where)
    try:
        # Read in double and rounded once, as the programs read a score.
        return ids.astype(np.uint64), parts[1::2].astype(np.float64).astype(np.float32)
    except (ValueError, OverflowError):
        raise ValueError("%s: an entry is not neighbour:score" % where) from None


def read_lists(path, dictionary=None, *, top=None):
    """A Result of a lists file as pairweave and cotally write it (id, tab,
    neighbour:score entries, best first). With recordkit's `dictionary`,
    items are its names, in the order of its ids (every id of the file
    must be in it); without one, the ids themselves in ascending order.
    `top` keeps the first `top` entries of each list."""
    top = check_count(top, "top", optional=True)
    heads, neighbours, scores = [], [], []
    for where, head, rest in _id_lines(path, "not an item id and a tab"):
        ids, values = _parse_entries(rest, where)
        heads.append(head)
        neighbours.append(ids[:top])
        scores.append(values[:top])
    heads = np.array(heads, dtype=np.uint64)
    if dictionary is not None:
        ids, labels = _read_dictionary(dictionary)
    else:
        ids = np.unique(np.concatenate([heads] + neighbours))
        labels = ids
    by_id = np.argsort(ids, kind="stable")

    def places_of(values):
        at = np.minimum(np.searchsorted(ids, values, sorter=by_id), max(len(ids) - 1, 0))
        found = by_id[at] if len(ids) else np.zeros(len(values), dtype=np.int64)
        missing = ids[found] != values if len(ids) else np.ones(len(values), dtype=bool)
        if missing.any():
            raise ValueError("%s: item %d is not in the dictionary"
                             % (path, values[np.argmax(missing)]))
        return found

    rows = places_of(heads)
    if len(np.unique(rows)) != len(rows):
        raise ValueError("%s: an item has two lines" % path)
    order = np.argsort(rows, kind="stable")
    lengths = np.zeros(len(ids), dtype=np.int64)
    lengths[rows] = [len(n) for n in neighbours]
    indptr = np.zeros(len(ids) + 1, dtype=np.int64)
    np.cumsum(lengths, out=indptr[1:])
    empty = np.zeros(0, dtype=np.uint64)
    indices = places_of(np.concatenate([empty] + [neighbours[r] for r in order]))
    data = np.concatenate([np.zeros(0, dtype=np.float32)] + [scores[r] for r in order])
    matrix = sp.csr_matrix((data, indices, indptr), shape=(len(ids), len(ids)), copy=False)
    return itemsim.Result(matrix, labels, ids)


# -- the command line ---------------------------------------------------------

def _progress(show, **options):
    from tqdm import tqdm
    return tqdm(disable=not show, file=sys.stderr, dynamic_ncols=True, **options)


class _UserBatches:
    """Users' sorted 'name<TAB>place' lines, recommended a batch at a time."""

    def __init__(self, result, k, threads, out, users_bar, batch_users=None):
        self.result, self.k, self.threads, self.out = result, k, threads, out
        # Each batch's scoring clears a dense row of the items per thread:
        # by default a batch holds enough users to outweigh that.
        if batch_users is None:
            batch_users = max(4096, result.matrix.shape[0] // 16)
        self.users_bar, self.batch_users = users_bar, batch_users
        self.names, self.rows, self.places = [], [], []
        self.header = True

    def add(self, name, place):
        if not self.names or self.names[-1] != name:
            if len(self.names) == self.batch_users:
                self.flush()
            self.names.append(name)
        self.rows.append(len(self.names) - 1)
        self.places.append(place)

    def flush(self):
        if not self.names:
            return
        items = max(self.result.matrix.shape[0], 1)
        keys = np.unique(np.array(self.rows, dtype=np.int64) * items
                         + np.array(self.places, dtype=np.int64))
        indptr = np.zeros(len(self.names) + 1, dtype=np.int64)
        np.cumsum(np.bincount(keys // items, minlength=len(self.names)), out=indptr[1:])
        recs, scores = _named_top_k(indptr, keys % items, self.result, self.k, self.threads)
        names = _core.unescape_names(self.names)
        frame = _rows_frame(np.array(names, dtype=object), recs, scores, self.result.item_ids)
        frame.to_csv(self.out, header=self.header, index=False)
        self.header = False
        self.users_bar.update(len(self.names))
        self.names, self.rows, self.places = [], [], []


def _close_input(sort):
    try:
        sort.stdin.close()
    except BrokenPipeError:
        pass  # sort ended early: its status says why


def recommend_log(result, log, out, k=10, *, tsv=False, user_col="user", item_col="item",
                  threads=None, progress=False, sort_options=(), chunk_rows=1 << 18,
                  batch_users=None):
    """Writes to the text stream `out` the CSV of recommend(result, the log,
    k): `log` a CSV (TSV when `tsv`) file or stream with a header. The log
    goes through sort(1) `chunk_rows` rows at a time and the users come
    back `batch_users` at a time (by default 4096 or a sixteenth of the
    items, the more), so that only the lists, a chunk and a batch are
    held."""
    _check_result(result)
    k = check_count(k, "k")
    index = pd.Index(result.item_ids)
    reader = pd.read_csv(log, sep="\t" if tsv else ",",
                         quoting=csv.QUOTE_NONE if tsv else csv.QUOTE_MINIMAL, dtype=str,
                         keep_default_na=False, na_filter=False, chunksize=chunk_rows,
                         encoding_errors="surrogateescape")
    env = dict(os.environ, LC_ALL="C")
    sort = subprocess.Popen(["sort", "-t", "\t", "-k1,1", *sort_options], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=env)
    try:
        with _progress(progress, unit=" rows", desc="log") as rows_bar:
            for chunk in reader:
                for name in (user_col, item_col):
                    if name not in chunk.columns:
                        raise ValueError("no column %r; the log has %s"
                                         % (name, list(chunk.columns)))
                places = index.get_indexer(chunk[item_col])
                known = places >= 0
                users = np.ascontiguousarray(chunk[user_col].to_numpy()[known], dtype=object)
                # The lines recordkit records would sort: escaped user, tab, item place.
                text = _core.sort_lines(users, places[known])
                try:
                    sort.stdin.write(text)
                except BrokenPipeError:
                    break  # sort ended early: its status says why
                rows_bar.update(len(chunk))
        _close_input(sort)
        with _progress(progress, unit=" users", desc="users") as users_bar:
            batches = _UserBatches(result, k, threads, out, users_bar, batch_users)
            for line in sort.stdout:
                name, _, place = line.rstrip(b"\n").rpartition(b"\t")
                batches.add(name, int(place))
            batches.flush()
        if sort.wait() != 0:
            raise ValueError("sort failed: exit status %d" % sort.returncode)
        if batches.header:  # no user had a known item: the header alone
            pd.DataFrame(columns=["user", "item", "score", "rank"]).to_csv(out, index=False)
    finally:
        _close_input(sort)
        sort.stdout.close()
        status = sort.wait()
    if status != 0:
        raise ValueError("sort failed: exit status %d" % status)


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m itemsim.recommendations",
        description="Each user's best k items from similarity lists: reads the users' history, "
                    "a CSV log with a header, on standard input (or LOG) and writes "
                    "user,item,score,rank CSV rows, users in the byte order of their names. "
                    "help(itemsim.recommendations) defines the recommendations.")
    parser.add_argument("lists", help="similarity lists as pairweave and cotally write them")
    parser.add_argument("dictionary", help="recordkit's dictionary of the lists' ids")
    parser.add_argument("log", nargs="?", default="-",
                        help="the history: a log of user and item columns (default: - for "
                             "standard input)")
    parser.add_argument("-k", type=int, default=10, help="items per user (default: 10)")
    parser.add_argument("--top", type=int,
                        help="keep the first TOP entries of each list (default: all)")
    parser.add_argument("-t", action="store_true", help="the log is TSV rather than CSV")
    parser.add_argument("--user", default="user", help="the log's user column (default: user)")
    parser.add_argument("--item", default="item", help="the log's item column (default: item)")
    parser.add_argument("--threads", type=int, help="threads to score on (default: all cores)")
    parser.add_argument("--progress", action="store_true",
                        help="show progress on standard error even when it is not a terminal")
    parser.add_argument("-S", metavar="SIZE", help="sort's main memory buffer (e.g. 512M)")
    parser.add_argument("-T", metavar="DIR", help="sort's directory of temporary files")
    return parser


def main(argv=None):
    args = _parser().parse_args(argv)
    sort_options = (["-S", args.S] if args.S else []) + (["-T", args.T] if args.T else [])
    sys.stdout.flush()
    out = io.TextIOWrapper(sys.stdout.buffer, encoding="utf-8", errors="surrogateescape",
                           newline="")
    try:
        result = read_lists(args.lists, args.dictionary, top=args.top)
        log = sys.stdin.buffer if args.log == "-" else args.log
        recommend_log(result, log, out, args.k, tsv=args.t, user_col=args.user,
                      item_col=args.item, threads=args.threads,
                      progress=args.progress or sys.stderr.isatty(), sort_options=sort_options)
        out.flush()
    except BrokenPipeError:
        # The reader went away (| head): what is left goes nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        print("python3 -m itemsim.recommendations: write error: Broken pipe", file=sys.stderr)
        return 1
    except (OSError, ValueError, TypeError) as error:
        print("python3 -m itemsim.recommendations: %s" % error, file=sys.stderr)
        return 1
    finally:
        out.flush()
        out.detach()  # standard output stays open for the caller
    return 0


if __name__ == "__main__":
    sys.exit(main())
