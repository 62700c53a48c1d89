"""Item-to-item similarity lists of pairweave and cotally, from a scipy
sparse matrix or a pandas DataFrame, computed by the programs' own C++
models (itemsim._core) with the GIL released. Ctrl-C (or any signal
handler that raises) stops a call within a fraction of a second, with
KeyboardInterrupt, its threads ended and its memory given back.

How records are formed (the programs read one record per user):

* A sparse matrix is users by items: row u is the u-th record, its stored
  entries in CSR order (column order for a canonical matrix) are its tokens,
  each (item_ids[column], score). Other sparse formats go through .tocsr(),
  which adds up duplicate entries. Scores are rounded to float32 as the
  programs round a score text; float32 data, int32/int64 indices are read
  in place, without a copy. Without item_ids the items are the columns
  that hold a stored entry, each named by its column number: the lists'
  rows and columns are those columns alone, ascending (a matrix may be far
  wider than it has entries).
* A DataFrame's rows are formed as ``recordkit records`` forms them: items
  are numbered 1, 2, 3, ... in the order the rows first name them; users
  come in the byte order of their names' text (str() of an integer id, the
  string itself, escaped as recordkit escapes backslash, tab, line breaks
  and NUL); a user's rows are its tokens in the frame's row order. So the
  lists equal those of ``recordkit records | program | recordkit names`` on
  the frame written as CSV (ids as integers or strings; scores must be
  finite numbers, as recordkit reads only decimal scores). Nullable
  (Int64, UInt64, Float64, boolean, string) and categorical columns count
  by their values; a missing value (NaN, None, pandas' NA) is refused with
  a ValueError, as is a column name the frame holds twice. A frame without
  rows gives no lists, whatever its columns' dtypes.

`threads` is None (all cores) or an integer from 1 to 1024; anything else
is a TypeError or ValueError naming it.

pandas and scipy are imported by the functions that take or make their
objects, not with the package: the sharded driver (itemsim.distributed) and
its tasks on every worker import this package and need neither.
"""

import sys

import numpy as np

from itemsim import _core
from itemsim._lists import check_count, first_entries

__all__ = ["Result", "pairweave", "cotally", "to_frame", "format_lines", "write_lines",
           "worker_count", "recommend", "read_lists"]

worker_count = _core.worker_count


class Result:
    """Similarity lists: ``matrix`` (scipy CSR, items by items, float32
    scores, each row's entries best first in the programs' order),
    ``item_ids`` (the item of each row and column: the DataFrame's item
    labels, or the sparse matrix's ids: item_ids, or the numbers of the
    columns used) and ``ids`` (the uint64 ids the
    records carried, as the programs print them)."""

    def __init__(self, matrix, item_ids, ids):
        self.matrix = matrix
        self.item_ids = item_ids
        self.ids = ids

    def to_frame(self):
        return to_frame(self)

    def __repr__(self):
        return "Result(%d items, %d entries)" % (self.matrix.shape[0], self.matrix.nnz)


def _id_array(values, what):
    """Ids as uint64: integers >= 0, or whole floats; ValueError otherwise."""
    values = np.asarray(values)
    if values.ndim != 1:
        raise ValueError("%s must be one-dimensional" % what)
    if values.dtype.kind == "u":
        return values.astype(np.uint64, copy=False)
    if values.dtype.kind == "i":
        if (values < 0).any():
            raise ValueError("%s holds a negative id" % what)
        return values.astype(np.uint64)
    if values.dtype.kind == "f":
        if np.isnan(values).any():
            raise ValueError("%s holds NaN where an id is expected" % what)
        if (values < 0).any() or (values != np.floor(values)).any():
            raise ValueError("%s holds an id that is not a whole number >= 0" % what)
        # 2**64 and infinity would be cast to a garbage id.
        if (values >= 2.0**64).any():
            raise ValueError("%s holds an id past the largest, 2**64 - 1" % what)
        return values.astype(np.uint64)
    raise TypeError("%s must hold integers, not %s" % (what, values.dtype))


def _check_score_dtype(dtype, what):
    if dtype not in (np.float32, np.float64) and dtype.kind not in "iub":
        raise TypeError("%s must be numbers, not %s" % (what, dtype))


def _score_array(values, what):
    values = np.asarray(values)
    _check_score_dtype(values.dtype, what)
    if values.dtype in (np.float32, np.float64):
        return values
    return values.astype(np.float64)


def _index_array(values):
    if values.dtype in (np.int32, np.int64):
        return values
    return values.astype(np.int64)


def _sparse_records(matrix, item_ids):
    if matrix.ndim != 2:
        raise ValueError("the matrix must be two-dimensional (users by items)")
    # Before tocsr(), which fails on some dtypes with errors of its own.
    _check_score_dtype(matrix.dtype, "the matrix's values")
    csr = matrix if matrix.format == "csr" else matrix.tocsr()
    columns = csr.shape[1]
    indices = csr.indices
    if item_ids is None:
        ids, indices = _used_columns(indices, columns)
    else:
        ids = _id_array(item_ids, "item_ids")
        if ids.shape[0] != columns:
            raise ValueError("item_ids has %d ids for %d columns" % (ids.shape[0], columns))
    records = (_index_array(csr.indptr), _index_array(indices),
               _score_array(csr.data, "the matrix's values"), np.ascontiguousarray(ids))
    return records, ids


def _used_columns(indices, columns):
    """The numbers of the columns that hold entries, ascending, as uint64
    ids, and the entries' places among them: a matrix may be far wider
    than it has entries, and only the columns used can be items."""
    outside = (indices < 0) | (indices >= columns)
    if outside.any():
        raise ValueError("column index %d outside [0, %d)"
                         % (indices[np.argmax(outside)], columns))
    # A flag per column while there are not many more columns than
    # entries; past that, sorting the entries' columns takes less room.
    if columns <= 2 * len(indices) + (1 << 16):
        used = np.zeros(columns, dtype=bool)
        used[indices] = True
        if used.all():  # every column an item: the entries as they are
            return np.arange(columns, dtype=np.uint64), indices
        place = np.cumsum(used, dtype=np.int32 if columns < 2**31 else np.int64) - 1
        return np.flatnonzero(used).astype(np.uint64), place[indices]
    used = np.unique(indices)
    return used.astype(np.uint64), np.searchsorted(used, indices).astype(np.int64)


def _column(frame, name):
    import pandas as pd
    if name not in frame.columns:
        raise ValueError("no column %r; the frame has %s" % (name, list(frame.columns)))
    column = frame[name]
    if isinstance(column, pd.DataFrame):
        raise ValueError("the frame has %d columns named %r; give each its own name"
                         % (column.shape[1], name))
    return column


def _plain_column(column, what, expected):
    """The values of a nullable or categorical column as a plain one: its
    missing values (pd.NA, a category's NaN) are refused as NaN and None
    are, and what is left goes through the checks of numpy's dtypes."""
    import pandas as pd
    if not pd.api.types.is_extension_array_dtype(column.dtype):
        return column
    if column.isna().any():
        raise ValueError("%s holds a missing value (NA, NaN or None) where %s is expected"
                         % (what, expected))
    numpy_dtype = getattr(column.dtype, "numpy_dtype", None)  # Int64, Float64, boolean, ...
    if numpy_dtype is not None and numpy_dtype != np.dtype(object):
        values = column.to_numpy(dtype=numpy_dtype)
    else:  # categories, strings: their values
        values = np.asarray(column)
    return pd.Series(values, index=column.index)


def _id_keys(column, what):
    """Integers or strings; NaN, None, pandas' NA and fractions are refused."""
    import pandas as pd
    column = _plain_column(column, what, "an id")
    if column.dtype.kind in "iu":
        return column.to_numpy()
    if column.dtype.kind == "f":
        ids = _id_array(column.to_numpy(), what)
        # Ids past int64 stay unsigned rather than wrap to negative texts.
        return ids.astype(np.int64) if (ids < 2**63).all() else ids
    # Before the kinds: a None among integers would pass as the text "None".
    if column.isna().any():
        raise ValueError("%s holds a missing value (NA, NaN or None) where an id is expected"
                         % what)
    if len(column) == 0:  # an empty log, whatever its columns' dtype: no records
        return np.zeros(0, dtype=np.int64)
    kind = pd.api.types.infer_dtype(column, skipna=False)
    if kind == "string":
        return column.to_numpy()
    if kind == "integer":
        try:
            return column.to_numpy().astype(np.int64)
        except OverflowError:  # past int64: as their texts, as a CSV log holds them
            return column.map(str).to_numpy()
    if kind == "mixed-integer":  # integers and strings: as their texts
        return column.map(str).to_numpy()
    raise TypeError("%s must hold integers or strings, not %s values" % (what, kind))


def _frame_records(frame, user_col, item_col, score_col):
    users = _id_keys(_column(frame, user_col), "column %r" % user_col)
    items = _id_keys(_column(frame, item_col), "column %r" % item_col)
    scores = _plain_column(_column(frame, score_col), "column %r" % score_col,
                           "a score").to_numpy()
    if len(scores) == 0 and scores.dtype == np.dtype(object):
        scores = np.zeros(0)
    scores = _score_array(scores, "column %r" % score_col)
    if not np.isfinite(scores).all():
        raise ValueError("column %r holds a score that is not a finite number" % score_col)
    # recordkit's own model numbers the items and orders the users.
    indptr, indices, rows, first_rows = _core.frame_records(_name_keys(users), _name_keys(items))
    ids = np.arange(1, len(first_rows) + 1, dtype=np.uint64)
    records = (indptr, indices, np.ascontiguousarray(scores[rows]), ids)
    return records, items[first_rows]


def _name_keys(keys):
    """Ids as the model takes them: int64, uint64 or objects (strings)."""
    if keys.dtype.kind == "i":
        return keys.astype(np.int64, copy=False)
    if keys.dtype.kind == "u":
        return keys.astype(np.uint64, copy=False)
    return np.ascontiguousarray(keys, dtype=object)


def _records(data, item_ids, user_col, item_col, score_col):
    import scipy.sparse as sp
    if sp.issparse(data):
        return _sparse_records(data, item_ids)
    # Without pandas loaded there is no DataFrame: a sparse matrix's caller never loads it.
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(data, pd.DataFrame):
        if item_ids is not None:
            raise ValueError("item_ids is for a sparse matrix; a frame names its items")
        return _frame_records(data, user_col, item_col, score_col)
    raise TypeError("data must be a scipy sparse matrix or a pandas DataFrame, not %s"
                    % type(data).__name__)


def _result(arrays, ids, labels, top=None):
    import scipy.sparse as sp
    indptr, indices, scores = arrays
    n = ids.shape[0]
    matrix = sp.csr_matrix((scores, indices, indptr), shape=(n, n), copy=False)
    return Result(first_entries(matrix, top), labels, ids)


def pairweave(data, alpha=1.0, threshold=0.0, *, item_ids=None, user_col="user",
              item_col="item", score_col="score", threads=None, top=None):
    """pairweave's lists of `data` (records formed as the module says):
    tokens scoring above `threshold` are kept, a record keeping two or more
    is a user, and every pair of items sharing two or more users is scored
    with the term 1 / (overlap + alpha). Each item keeps its best 300
    neighbours, equal scores by ascending id. Runs on `threads` threads
    (all cores by default). Returns a Result; no lists when fewer than two
    items are retained (where the program ends with status 255). `top`
    keeps the first `top` entries of each list (all by default)."""
    top = check_count(top, "top", optional=True)  # before the work
    records, labels = _records(data, item_ids, user_col, item_col, score_col)
    arrays = _core.pairweave(*records, alpha=float(alpha), threshold=float(threshold),
                             threads=threads)
    return _result(arrays, records[3], labels, top)


def cotally(data, threshold1=0.0, threshold2=0.0, *, item_ids=None, user_col="user",
            item_col="item", score_col="score", threads=None, top=None):
    """cotally's lists of `data` (records formed as the module says): every
    ordered pair of a record's items whose first scores above `threshold1`
    and second above `threshold2` adds the second's score; a pair scores
    ln(1.5 x count) x (sum / count). Each item keeps its best 300
    neighbours, best first as the program writes them. Runs on `threads`
    threads (all cores by default). Returns a Result; `top` keeps the first
    `top` entries of each list (all by default)."""
    top = check_count(top, "top", optional=True)  # before the work
    records, labels = _records(data, item_ids, user_col, item_col, score_col)
    arrays = _core.cotally(*records, threshold1=float(threshold1), threshold2=float(threshold2),
                           threads=threads)
    return _result(arrays, records[3], labels, top)


def _rows_by_id(result):
    """Row places in ascending record id, the order the programs write."""
    return np.argsort(result.ids, kind="stable")


def to_frame(result):
    """The lists as (item, neighbour, score) rows: items in the programs'
    order (ascending record id), each item's neighbours best first."""
    import pandas as pd
    m = result.matrix
    rows = _rows_by_id(result)
    lengths = np.diff(m.indptr)[rows]
    starts = m.indptr[rows]
    # Entry places row by row in output order, without a loop per row.
    offsets = np.arange(lengths.sum()) - np.repeat(np.cumsum(lengths) - lengths, lengths)
    entries = np.repeat(starts, lengths) + offsets
    labels = np.asarray(result.item_ids)
    return pd.DataFrame({"item": labels[np.repeat(rows, lengths)],
                         "neighbour": labels[m.indices[entries]],
                         "score": m.data[entries]})


def format_lines(result):
    """The lists as the programs' output lines (bytes), written by the
    programs' own writer: 'id<TAB>id:score,...' with the record ids."""
    m = result.matrix
    return _core.format_lines(m.indptr.astype(np.int64), m.indices.astype(np.int64),
                              m.data.astype(np.float32), result.ids)


def write_lines(result, file=None):
    """Writes format_lines(result) to `file` (standard output by default)."""
    out = sys.stdout if file is None else file
    text = format_lines(result)
    if hasattr(out, "buffer"):
        out.flush()
        out.buffer.write(text)
        out.buffer.flush()
    else:
        out.write(text.decode("ascii"))


# The two below load itemsim.recommendations when called, not with the
# package, so that `python -m itemsim.recommendations` runs it afresh.
def recommend(result, history, k=10, *, user_col="user", item_col="item", threads=None):
    """Each user's best k items from `result`'s lists with their scores, by
    name, leaving out the items the user has: a DataFrame (user, item,
    score, rank) of a history DataFrame, or (item, score, rank) of one
    user's list of items. itemsim.recommendations defines them."""
    from itemsim import recommendations
    return recommendations.recommend(result, history, k, user_col=user_col, item_col=item_col,
                                     threads=threads)


def read_lists(path, dictionary=None, *, top=None):
    """A Result of a lists file, items named by recordkit's `dictionary`;
    `top` keeps the first `top` entries of each list. As
    itemsim.recommendations.read_lists."""
    from itemsim import recommendations
    return recommendations.read_lists(path, dictionary, top=top)
