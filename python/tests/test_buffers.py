"""Zero copy in and out, the GIL released during the work, bad inputs."""

import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import itemsim
from itemsim import _core
from conftest import random_records, records_matrix


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_the_models_read_numpy_buffers_in_place(index_dtype):
    m, ids = records_matrix(random_records(3)[0], np.float32, index_dtype)
    seen = _core.input_addresses(m.indptr, m.indices, m.data, ids)
    assert seen == (m.indptr.ctypes.data, m.indices.ctypes.data, m.data.ctypes.data,
                    ids.ctypes.data)


def owner(array):
    while isinstance(array.base, np.ndarray):
        array = array.base
    return type(array.base).__name__


def test_results_are_arrays_over_cpp_memory():
    m, ids = records_matrix(random_records(3)[0], np.float32, np.int32)
    indptr, indices, data = _core.cotally(m.indptr, m.indices, m.data, ids, 0.0, 0.0)
    for array in (indptr, indices, data):
        assert not array.flags.owndata and owner(array) == "PyCapsule"
    result = itemsim.cotally(m, item_ids=ids)
    # scipy keeps the arrays (views at most).
    for array in (result.matrix.data, result.matrix.indices, result.matrix.indptr):
        assert owner(array) == "PyCapsule"


def test_the_gil_is_released_during_the_work():
    rng = np.random.default_rng(0)
    users, per_user, items = 6000, 60, 3000
    indices = rng.integers(0, items, users * per_user).astype(np.int32)
    indptr = np.arange(0, users * per_user + 1, per_user, dtype=np.int32)
    data = rng.random(users * per_user).astype(np.float32)
    ids = np.arange(items, dtype=np.uint64)
    ticks = [0]
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        before = ticks[0]
        _core.cotally(indptr, indices, data, ids, 0.0, 0.0, threads=1)
        during = ticks[0] - before
    finally:
        stop.set()
        ticker.join()
    # Holding the GIL, the call would leave the ticker a tick or two.
    assert during >= 20


def frame():
    return pd.DataFrame({"user": ["a", "a", "b"], "item": ["x", "y", "x"], "score": [1.0, 2, 3]})


SPARSE = sp.csr_matrix(np.array([[1.0, 2.0], [0.0, 3.0]]))
BAD_INPUTS = [
    (lambda: itemsim.pairweave([[1, 2]]), TypeError, "sparse matrix or a pandas DataFrame"),
    (lambda: itemsim.pairweave(SPARSE, item_ids=[1, 2, 3]), ValueError, "3 ids for 2 columns"),
    (lambda: itemsim.pairweave(SPARSE, item_ids=[1, -2]), ValueError, "negative id"),
    (lambda: itemsim.pairweave(SPARSE, item_ids=[1.5, 2]), ValueError, "whole number"),
    (lambda: itemsim.pairweave(SPARSE, item_ids=[np.nan, 2]), ValueError, "NaN"),
    # Cast to uint64, these were garbage ids.
    (lambda: itemsim.pairweave(SPARSE, item_ids=[np.inf, 2]), ValueError, "past the largest"),
    (lambda: itemsim.pairweave(SPARSE, item_ids=[2.0**64, 2]), ValueError, "past the largest"),
    # scipy's tocsr() fails on float16 with a KeyError of its own.
    (lambda: itemsim.cotally(sp.lil_matrix((2, 2), dtype=np.float16)), TypeError,
     "numbers, not float16"),
    (lambda: itemsim.pairweave(SPARSE, item_ids=[4, 4]), ValueError, "item id 4 is given twice"),
    (lambda: itemsim.pairweave(SPARSE, item_ids=["a", "b"]), TypeError, "integers"),
    (lambda: itemsim.pairweave(SPARSE, threads=0), ValueError, "threads"),
    (lambda: itemsim.cotally(sp.csr_matrix(np.array([[1j, 2]]))), TypeError, "numbers"),
    (lambda: itemsim.pairweave(frame(), user_col="who"), ValueError, "no column 'who'"),
    (lambda: itemsim.pairweave(frame().assign(item=["x", None, "y"])), ValueError, "NaN or None"),
    # Among integers and strings, a None passed as the name "None".
    (lambda: itemsim.pairweave(frame().assign(item=[1, None, "y"])), ValueError, "NaN or None"),
    (lambda: itemsim.cotally(frame().assign(user=[1.0, np.nan, 2.0])), ValueError, "NaN"),
    (lambda: itemsim.cotally(frame().assign(score=[1.0, np.nan, 2.0])), ValueError, "finite"),
    (lambda: itemsim.cotally(frame().assign(score=["1", "2", "3"])), TypeError, "numbers"),
    (lambda: itemsim.cotally(frame().assign(item=[1.0, [2], "a"])), TypeError, "integers or str"),
    (lambda: itemsim.pairweave(frame(), item_ids=[1, 2]), ValueError, "item_ids"),
    # pandas' own missing values: an Int64 NA passed as one more user, a
    # UInt64 one as a column index of -1, the others as another dtype's fault.
    (lambda: itemsim.cotally(frame().assign(user=pd.array([1, None, 2], dtype="Int64"))),
     ValueError, "column 'user' holds a missing value"),
    (lambda: itemsim.cotally(frame().assign(item=pd.array([1, 2, None], dtype="UInt64"))),
     ValueError, "column 'item' holds a missing value"),
    (lambda: itemsim.cotally(frame().assign(user=pd.array([1.0, None, 2], dtype="Float64"))),
     ValueError, "column 'user' holds a missing value"),
    (lambda: itemsim.pairweave(frame().assign(item=pd.array(["x", None, "y"], dtype="string"))),
     ValueError, "column 'item' holds a missing value"),
    (lambda: itemsim.pairweave(frame().assign(user=pd.Categorical(["a", None, "b"]))),
     ValueError, "column 'user' holds a missing value"),
    (lambda: itemsim.pairweave(frame().assign(item=pd.Series(["x", pd.NA, "y"], dtype=object))),
     ValueError, "column 'item' holds a missing value"),
    (lambda: itemsim.cotally(frame().assign(score=pd.array([1.0, None, 2], dtype="Float64"))),
     ValueError, "column 'score' holds a missing value"),
    (lambda: itemsim.cotally(frame().assign(score=pd.array([1, None, 2], dtype="Int64"))),
     ValueError, "column 'score' holds a missing value"),
    (lambda: itemsim.cotally(frame().assign(score=pd.array([True, None, False], dtype="boolean"))),
     ValueError, "column 'score' holds a missing value"),
    # Before, pybind11's "Unable to cast Python instance to C++ type".
    (lambda: itemsim.pairweave(SPARSE, threads=2.5), TypeError, "threads must be an integer"),
    (lambda: itemsim.cotally(SPARSE, threads="4"), TypeError, "threads must be an integer"),
    (lambda: itemsim.cotally(SPARSE, threads=True), TypeError, "threads must be an integer"),
    (lambda: itemsim.pairweave(SPARSE, threads=2**63), ValueError, "threads must be from 1"),
    (lambda: itemsim.cotally(SPARSE, threads=-2**70), ValueError, "threads must be from 1"),
    # Before, an AttributeError of a frame picked where a column was meant.
    (lambda: itemsim.cotally(pd.concat([frame(), frame()[["user"]]], axis=1)), ValueError,
     "2 columns named 'user'"),
    (lambda: itemsim.cotally(pd.concat([frame(), frame()[["score"]]], axis=1)), ValueError,
     "2 columns named 'score'"),
]


@pytest.mark.parametrize("call,error,words", BAD_INPUTS)
def test_bad_input_raises_saying_what_is_wrong(call, error, words):
    with pytest.raises(error, match=words):
        call()


CORE_BAD = [  # indptr, indices, data, ids
    ([0, 2], [0, -1], [1.0, 1.0], [5, 6], ValueError, "column index -1 outside"),
    ([0, 2], [0, 2], [1.0, 1.0], [5, 6], ValueError, "column index 2 outside"),
    ([0, 2, 1], [0, 1], [1.0, 1.0], [5, 6], ValueError, "indptr falls at row 1"),
    ([1, 2], [0, 1], [1.0, 1.0], [5, 6], ValueError, "indptr must start at 0"),
    ([0, 1], [0, 1], [1.0, 1.0], [5, 6], ValueError, "end at the number of entries"),
    ([0, 2], [0, 1], [1.0], [5, 6], ValueError, "differ in length"),
]


@pytest.mark.parametrize("indptr,indices,data,ids,error,words", CORE_BAD)
def test_the_core_checks_the_records(indptr, indices, data, ids, error, words):
    with pytest.raises(error, match=words):
        _core.pairweave(np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int64),
                        np.array(data), np.array(ids, dtype=np.uint64), 1.0, 0.0)


def test_the_core_refuses_other_dtypes():
    with pytest.raises(TypeError, match="int32 or int64"):
        _core.cotally(np.array([0, 1], dtype=np.uint32), np.array([0], dtype=np.int64),
                      np.array([1.0]), np.array([1], dtype=np.uint64), 0.0, 0.0)
    with pytest.raises(ValueError, match="1-D"):
        _core.cotally(np.zeros((2, 2), dtype=np.int64), np.array([0], dtype=np.int64),
                      np.array([1.0]), np.array([1], dtype=np.uint64), 0.0, 0.0)


OUT_OF_MEMORY = r"""
import resource
import numpy as np
import scipy.sparse as sp
import itemsim

rng = np.random.default_rng(0)
users, per_user, items = 20000, 40, 20000
m = sp.csr_matrix((rng.random(users * per_user), rng.integers(0, items, users * per_user),
                   np.arange(0, users * per_user + 1, per_user)), shape=(users, items))
with open("/proc/self/status") as status:
    size = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + (32 << 20), hard))
try:
    itemsim.cotally(m, threads=1)
    print("no error")
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(itemsim.cotally(m[:50], threads=1).matrix.nnz > 0)
"""


def test_running_out_of_memory_raises_memory_error():
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True,
                          check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError", "True"]
