"""The Python package against the command-line programs on the same records,
and the time of an evaluation.

  .venv/bin/python bench/python_bench.py INPUT.txt [THREADS]

Converts the record lines once to a sparse matrix (kept in bench/data, not
timed), then times in fresh processes: each program on the record lines
(OMP_NUM_THREADS=THREADS) and the package's call on the matrix (threads=
THREADS), both with their peak resident memory; and an evaluation of
pairweave's lists (the last interaction of each user held out) at k = 10,
20 and 50.
"""

import os
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SETTINGS = {"pairweave": (1.0, 0.5), "cotally": (0.5, 0.5)}


def parse_records(path):
    """CSR matrix (rows as the lines, entries in token order) and item ids."""
    raw = open(path, "rb").read()
    lines = raw.count(b"\n")
    bytes_ = np.frombuffer(raw, dtype=np.uint8)
    ends = np.flatnonzero(bytes_ == ord("\n"))
    colons = np.flatnonzero(bytes_ == ord(":"))
    counts = np.diff(np.searchsorted(colons, np.concatenate(([0], ends))))
    text = raw.translate(None, b'{}"').replace(b":", b",").replace(b"\n", b",")
    while b",," in text:
        text = text.replace(b",,", b",")
    values = np.array(text.strip(b",").split(b","), dtype=np.float64)
    assert values.size == 2 * colons.size and counts.size == lines
    ids, places = np.unique(values[0::2].astype(np.uint64), return_inverse=True)
    indptr = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    m = sp.csr_matrix((values[1::2].astype(np.float32), places.astype(np.int32), indptr),
                      shape=(lines, ids.size))
    return m, ids


def prepared(path):
    data = os.path.join(HERE, "data")
    os.makedirs(data, exist_ok=True)
    npz = os.path.join(data, os.path.basename(path) + ".npz")
    if not os.path.exists(npz):
        m, ids = parse_records(path)
        np.savez(npz, indptr=m.indptr, indices=m.indices, data=m.data, ids=ids,
                 shape=np.array(m.shape))
    return npz


def load(npz):
    f = np.load(npz)
    m = sp.csr_matrix((f["data"], f["indices"], f["indptr"]), shape=tuple(f["shape"]))
    return m, f["ids"]


def peak_mib():
    """This process's peak resident memory (VmHWM: getrusage's maxrss would
    carry the parent's over exec)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def call(model, npz, threads):
    import itemsim
    m, ids = load(npz)
    loaded = peak_mib()
    start = time.perf_counter()
    result = getattr(itemsim, model)(m, *SETTINGS[model], item_ids=ids, threads=threads)
    wall = time.perf_counter() - start
    print("%.2f %.0f %.0f %d" % (wall, peak_mib(), loaded, result.matrix.nnz))


def evaluation(npz, threads):
    import pandas as pd
    import itemsim
    from itemsim import evaluate as ev
    m, ids = load(npz)
    users = np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))
    log = pd.DataFrame({"user": users, "item": ids[m.indices], "score": m.data})
    train, test = ev.split(log, holdout=1)
    lists = itemsim.pairweave(train, *SETTINGS["pairweave"], threads=threads)
    for k in (10, 20, 50):
        start = time.perf_counter()
        frame = ev.evaluate(train, test, lists, k=[k], catalogue=len(ids))
        wall = time.perf_counter() - start
        row = frame.iloc[0]
        print("evaluation k=%d: %.2f s (recall %.4f, nDCG %.4f, coverage %.4f, %d users)"
              % (k, wall, row["recall"], row["ndcg"], row["coverage"], row["users"]))


def main():
    if sys.argv[1] == "call":
        return call(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    if sys.argv[1] == "evaluate":
        return evaluation(sys.argv[2], int(sys.argv[3]))
    path = sys.argv[1]
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    npz = prepared(path)
    bin_dir = os.environ.get("ITEMSIM_BIN_DIR", os.path.join(ROOT, "build"))
    for model, (a, b) in SETTINGS.items():
        with open(path, "rb") as records, open(os.devnull, "wb") as null:
            done = subprocess.run(["/usr/bin/time", "-f", "%e %M", os.path.join(bin_dir, model),
                                   str(a), str(b), "0"], stdin=records, stdout=null,
                                  stderr=subprocess.PIPE, env=dict(os.environ, OMP_NUM_THREADS=str(threads)),
                                  check=True)
        wall, rss = done.stderr.decode().strip().splitlines()[-1].split()
        ours = subprocess.run([sys.executable, __file__, "call", model, npz, str(threads)],
                              capture_output=True, text=True, check=True).stdout.split()
        print("%s %g %g on %s, %d threads: program %s s, %.0f MiB; package %s s, %s MiB peak "
              "(%s MiB of it the loaded matrix), %s entries"
              % (model, a, b, os.path.basename(path), threads, wall, int(rss) / 1024, ours[0],
                 ours[1], ours[2], ours[3]))
    subprocess.run([sys.executable, __file__, "evaluate", npz, str(threads)], check=True)


if __name__ == "__main__":
    main()
