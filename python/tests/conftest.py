import os
import subprocess

import numpy as np
import pytest
import scipy.sparse as sp

from programs import ROOT, bin_dir, program_path  # ROOT for the tests that read its files


@pytest.fixture(scope="session")
def programs():
    """The built command-line programs (programs.py says where they are found)."""
    paths = {name: program_path(name) for name in ("pairweave", "cotally", "recordkit")}
    missing = [name for name, path in paths.items() if path is None]
    if missing:
        pytest.fail("the programs are not built in %s: %s (set ITEMSIM_BIN_DIR)"
                    % (bin_dir(), missing))
    return paths


# The sharded jobs' tests share a cluster and a record set per module.
@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    """The address of a scheduler with two connected workers (nworkers 1, nthreads 2)."""
    from sharded_jobs import running_cluster

    with running_cluster(tmp_path_factory.mktemp("cluster")) as (address, _):
        yield address


@pytest.fixture(scope="module")
def records(tmp_path_factory):
    """Record sets (sharded_jobs.record_sets) and the input files of their records."""
    from sharded_jobs import record_sets, write_inputs

    directory = tmp_path_factory.mktemp("records")
    data = record_sets(15)
    return data, write_inputs(directory, data)


def run_program(path, args, stdin, threads=1):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    done = subprocess.run([path] + [str(a) for a in args], input=stdin, capture_output=True,
                          check=False, env=env)
    return done.returncode, done.stdout


def random_records(seed, users=400, items=80, longest=14, repeats=True):
    """Users' token lists (id, score) and their record lines, as the
    differential tests make them: sparse ids, repeated items, scores of a
    few digits so that sums tie."""
    rng = np.random.default_rng(seed)
    ids = rng.choice(2**40, size=items, replace=False).astype(np.uint64) * 3 + 1
    records = []
    for _ in range(users):
        n = int(rng.integers(0, longest))
        chosen = rng.integers(0, items if repeats else 1 << 30, size=n) % items
        scores = np.round(rng.random(n) * 2, int(rng.integers(0, 3)))
        records.append([(int(ids[c]), float(s)) for c, s in zip(chosen, scores)])
    text = "".join("{" + ",".join('"%d":%r' % t for t in r) + "}\n" for r in records)
    return records, text.encode()


def records_matrix(records, dtype=np.float64, index_dtype=np.int64):
    """The CSR matrix of the records, rows as users, entries in record order,
    and the item ids of its columns."""
    ids = np.array(sorted({i for r in records for i, _ in r}), dtype=np.uint64)
    place = {int(i): p for p, i in enumerate(ids)}
    indptr = np.cumsum([0] + [len(r) for r in records]).astype(index_dtype)
    indices = np.array([place[i] for r in records for i, _ in r], dtype=index_dtype)
    data = np.array([s for r in records for _, s in r], dtype=dtype)
    m = sp.csr_matrix((data, indices, indptr), shape=(len(records), len(ids)), copy=False)
    return m, ids
