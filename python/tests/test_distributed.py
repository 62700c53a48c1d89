"""The Dask driver on a real cluster: a scheduler and two workers with their nannies on
127.0.0.1. Every sharded run must equal a single run's standard output byte for byte and
its report apart from timestamps, whatever the shard count, and survive the faults a
cluster has: a worker killed mid-job, a native step that fails once. Failures that no
retry cures end the job with one line and leave no final output.
"""

import contextlib
import ctypes
import errno
import gzip
import math
import os
import platform
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(HERE)
ROOT = os.path.dirname(PYTHON_DIR)
# The interpreter running the tests, which has the package installed (make
# python-test installs it into a venv of Debian's Python); the driver and the
# workers run on it too.
PYTHON = sys.executable
JOB_SECONDS = 120
START_SECONDS = 60
STOP_SECONDS = 10
TIMESTAMP = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")


def find_program(name):
    """A built program: in ITEMSIM_BIN_DIR, else in this tree's build/."""
    directories = [os.environ.get("ITEMSIM_BIN_DIR"), os.path.join(ROOT, "build")]
    for directory in filter(None, directories):
        path = os.path.join(directory, name)
        if os.access(path, os.X_OK):
            return path
    return None


ITEMSHARD = find_program("itemshard")
pytestmark = pytest.mark.skipif(ITEMSHARD is None, reason="itemshard is not built")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stop(process):
    """Stops a process we started, by its id: terminate, then kill its group after a bound."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            pass
    # The nanny's worker is in the nanny's own session: nothing may outlive the test.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait(STOP_SECONDS)


def worker_pids(address):
    from distributed import Client

    with Client(address, timeout=START_SECONDS) as client:
        return client.run(os.getpid)


@contextlib.contextmanager
def running_cluster(logs, workers=2):
    """A scheduler with connected workers (nworkers 1, nthreads 2) on 127.0.0.1: yields its
    address and the processes, the scheduler's first."""
    from distributed import Client

    port = free_port()
    address = "tcp://127.0.0.1:%d" % port
    env = dict(os.environ)
    started = []

    def start(name, argv):
        with open(logs / name, "wb") as log:
            started.append(subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, start_new_session=True))

    try:
        start("scheduler", [PYTHON, "-m", "distributed.cli.dask_scheduler", "--host",
                            "127.0.0.1", "--port", str(port), "--dashboard-address", ":0"])
        for i in range(workers):
            start("worker-%d" % i, [PYTHON, "-m", "distributed.cli.dask_worker", address,
                                    "--nworkers", "1", "--nthreads", "2", "--host", "127.0.0.1",
                                    "--dashboard-address", ":0", "--name", "w%d" % i])
        with Client(address, timeout=START_SECONDS) as client:
            client.wait_for_workers(workers, timeout=START_SECONDS)
        yield address, started
    finally:
        for process in reversed(started):
            stop(process)


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    """The address of a scheduler with two connected workers (nworkers 1, nthreads 2)."""
    with running_cluster(tmp_path_factory.mktemp("cluster")) as (address, _):
        yield address


# ---------------------------------------------------------------- record sets

BIG_IDS = [2**32 - 1, 2**32, 2**32 + 7, 2**63 - 1, 2**63, 2**63 + 5, 2**64 - 1]
SCORES = ["0.9", "1", "2.5", "0.1", "0.5", "0.7", "3e-1", "nan", "inf", "-inf", "1e40", "0.25"]
RETAINED = {"0.9", "1", "2.5", "0.7", "inf", "1e40"}  # the scores above 0.5


def token(item, score):
    return '"%d":%s' % (item, score)


def record_sets(seed):
    """Record lines: random users, items with exactly 50 and 51 users (either side of the
    repeat rule's bound), repeated items in a line, huge ids, NaN and infinite scores, and
    two users holding 400 items alike (equal scores across the 300 cut)."""
    rng = random.Random(seed)
    pool = list(range(1, 120)) + BIG_IDS
    weights = [1.0 / (1 + i) ** 0.7 for i in range(len(pool))]
    lines = []
    for _ in range(700):
        items = rng.choices(pool, weights, k=rng.randint(1, 9))
        if rng.random() < 0.2:
            items.append(items[0])  # a repeated item
        lines.append([token(item, rng.choice(SCORES)) for item in items])
    # Lines that retain another item above 0.5 make users of pairweave at that threshold.
    users_above = [i for i, tokens in enumerate(lines)
                   if any(t.split(":")[1] in RETAINED for t in tokens)]
    for bound_item, users in ((5050, 50), (5051, 51)):
        for line in rng.sample(users_above, users):
            lines[line].insert(rng.randint(0, len(lines[line])), token(bound_item, "1"))
            if rng.random() < 0.3:
                lines[line].append(token(bound_item, "2"))
    wide = [token(9000 + i, "1") for i in range(400)]
    lines.insert(rng.randint(0, len(lines)), wide)
    lines.insert(rng.randint(0, len(lines)), list(wide))
    text = ["{%s}\n" % ",".join(tokens) for tokens in lines]
    text += ["\n", "{}\n", '{"5":0.5,"7","9":1}\n', '{"12":1,"13":1}']  # the last lacks "\n"
    return "".join(text).encode()


def write_inputs(directory, data, pieces=3):
    """Splits data at line ends into files; the second is gzip-compressed."""
    lines = data.splitlines(keepends=True)
    size = math.ceil(len(lines) / pieces)
    paths = []
    for i in range(pieces):
        chunk = b"".join(lines[i * size:(i + 1) * size])
        if i == 1:
            path = directory / ("in-%d.gz" % i)
            path.write_bytes(gzip.compress(chunk))
        else:
            path = directory / ("in-%d.txt" % i)
            path.write_bytes(chunk)
        paths.append(str(path))
    return paths


@pytest.fixture(scope="module")
def records(tmp_path_factory):
    directory = tmp_path_factory.mktemp("records")
    data = record_sets(15)
    return data, write_inputs(directory, data)


# ---------------------------------------------------------------- runs

def single_run(program, p1, p2, data):
    path = find_program(program)
    assert path, "%s is not built" % program
    done = subprocess.run([path, p1, p2, "0"], input=data, capture_output=True,
                          timeout=JOB_SECONDS)
    return done.returncode, done.stdout, done.stderr


def sharded_run(args, env_extra=None, timeout=JOB_SECONDS):
    env = dict(os.environ, ITEMSIM_BIN_DIR=os.path.dirname(ITEMSHARD))
    env.update(env_extra or {})
    return subprocess.run([PYTHON, "-m", "itemsim.distributed"] + args, env=env,
                          capture_output=True, timeout=timeout)


def masked(stderr):
    return TIMESTAMP.sub(b"<time>", stderr)


def job_work(out_dir):
    """The work folder of the job that last ran in out_dir: _work/JOB."""
    jobs = [path for path in (out_dir / "_work").glob("*") if path.is_dir()]
    assert len(jobs) <= 1, jobs
    return jobs[0] if jobs else None


def final_output(out_dir):
    names = sorted(n for n in os.listdir(out_dir) if n.startswith("part-"))
    return b"".join((out_dir / n).read_bytes() for n in names), names


def assert_same_as_single_run(out_dir, done, program, p1, p2, data):
    status, stdout, stderr = single_run(program, p1, p2, data)
    assert status == 0
    assert done.returncode == 0, done.stderr.decode()
    output, names = final_output(out_dir)
    assert output == stdout
    assert (out_dir / "_SUCCESS").exists()
    assert masked((out_dir / "_report").read_bytes()) == masked(stderr)
    assert masked(stderr) in masked(done.stderr)
    return names


CASES = [  # program, P1, P2: ordinary, all scores NaN (alpha nan), infinities (1/0)
    ("pairweave", "1", "0.5"),
    ("pairweave", "nan", "0"),
    ("pairweave", "-2", "0"),
    ("cotally", "0.5", "0"),
    ("cotally", "0", "0.8"),
    ("cotally", "-inf", "0.5"),  # a parameter that looks like an option, after "--"
]


@pytest.mark.parametrize("shards", [1, 2, 3, 7, 16])
@pytest.mark.parametrize("program,p1,p2", CASES)
def test_sharded_output_equals_a_single_run(scheduler, records, tmp_path, program, p1, p2,
                                            shards):
    data, inputs = records
    out_dir = tmp_path / "out"
    done = sharded_run(["--shards", str(shards), "--out", str(out_dir), "--scheduler",
                        scheduler, "--", program, p1, p2] + inputs)
    names = assert_same_as_single_run(out_dir, done, program, p1, p2, data)
    assert names == ["part-%05d" % r for r in range(shards)]
    assert not (out_dir / "_work").exists()


@pytest.mark.parametrize("pass_tokens", ["1", "1000000000"])
def test_a_cotally_shards_passes_change_no_byte(scheduler, records, tmp_path, pass_tokens):
    # One token a pass: every source of a shard in a pass of its own; a
    # billion: every shard in one pass.
    data, inputs = records
    out_dir = tmp_path / "out"
    done = sharded_run(["cotally", "0", "0", "--shards", "3", "--pass-tokens", pass_tokens,
                        "--scheduler", scheduler, "--out", str(out_dir)] + inputs)
    assert_same_as_single_run(out_dir, done, "cotally", "0", "0", data)


@pytest.mark.parametrize("program", ["pairweave", "cotally"])
def test_merge_ranges_apart_from_shards_and_the_local_cluster(records, tmp_path, program):
    data, inputs = records
    out_dir = tmp_path / "out"
    done = sharded_run([program, "0.5", "0", "--shards", "5", "--merges", "2", "--workers", "2",
                        "--threads-per-worker", "1", "--out", str(out_dir)] + inputs)
    names = assert_same_as_single_run(out_dir, done, program, "0.5", "0", data)
    assert names == ["part-00000", "part-00001"]


def test_the_driver_and_its_tasks_import_neither_pandas_nor_scipy():
    # Each job pays for them in the driver and in every worker, which loads the tasks'
    # module; a function that takes their objects loads them when it is called.
    probe = ("import sys\n"
             "import itemsim, itemsim.distributed, itemsim._sharded_tasks\n"
             "before = sorted(m for m in ('pandas', 'scipy') if m in sys.modules)\n"
             "import numpy, scipy.sparse\n"
             "m = scipy.sparse.csr_matrix(numpy.array([[1.0, 1.0], [1.0, 1.0]]))\n"
             "lists = itemsim.pairweave(m, threads=1)\n"
             "sparse = 'pandas' in sys.modules\n"
             "print(before, sparse, lists.matrix.nnz, itemsim.worker_count() >= 1,\n"
             "      len(itemsim.to_frame(lists)))\n")
    done = subprocess.run([PYTHON, "-c", probe], capture_output=True, timeout=JOB_SECONDS)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().split() == ["[]", "False", "2", "True", "2"]


def test_the_local_cluster_starts_while_the_driver_counts_and_timings_name_each_step(
        records, tmp_path):
    # The counts (and the plan and routes while there is time) run in the driver while
    # the cluster starts, with a task's retries; --timings names every step, the
    # cluster's start and close, and the driver's own first fraction of a second.
    data, inputs = records
    out_dir = tmp_path / "out"
    timings = tmp_path / "timings.tsv"
    failing = ["count-0", "count-2", "plan"]
    args = ["cotally", "0", "0", "--shards", "3", "--timings", str(timings), "--keep-work",
            "--out", str(out_dir)] + inputs
    job = start_job(args, {"ITEMSIM_TEST_FAIL_ONCE": ",".join(failing)})
    done = finish_job(job, args)
    assert_same_as_single_run(out_dir, done, "cotally", "0", "0", data)
    hooks = job_work(out_dir) / "_hooks"
    assert sorted(os.listdir(hooks)) == sorted("failed-" + name for name in failing)
    rows = [line.split("\t") for line in timings.read_text().splitlines()]
    assert rows[0] == ["name", "pid", "start", "end"]
    pids = {row[0]: int(row[1]) for row in rows[1:]}
    steps = ["count", "plan", "route", "compute", "merge", "report"]
    phases = ["imports", "prepare", "cluster-start", "connect", "submit", "wait", "close",
              "publish"]
    assert {"step:" + s for s in steps} | {"driver:" + p for p in phases} <= set(pids)
    assert {"count-0", "count-1", "count-2", "plan", "route-2", "compute-0"} <= set(pids)
    # The counts always run in the driver; the plan too unless the cluster was faster.
    assert pids["count-0"] == pids["count-2"] == job.pid != pids["compute-0"]
    spans = {row[0]: (float(row[2]), float(row[3])) for row in rows[1:]}
    assert all(0 <= begin <= end for begin, end in spans.values())
    assert spans["driver:imports"][0] == 0
    assert spans["step:count"][1] <= spans["step:plan"][0] <= spans["step:route"][0]


def test_a_count_that_fails_while_the_cluster_starts_ends_the_job(records, tmp_path):
    _, inputs = records
    unreadable = tmp_path / "directory"
    unreadable.mkdir()
    out_dir = tmp_path / "out"
    args = ["pairweave", "1", "0", "--shards", "2", "--retries", "1", "--out", str(out_dir),
            inputs[0], str(unreadable), inputs[2]]
    job = start_job(args, {})
    done = finish_job(job, args)
    assert_failed_cleanly(done, out_dir, "count of %s failed" % unreadable)


TGKILL = {"x86_64": 234, "aarch64": 131}.get(platform.machine())


def signal_another_thread(pid, signum):
    """Sends signum to one of pid's threads but its main one, as the kernel may hand a
    signal sent to the process."""
    others = [int(tid) for tid in os.listdir("/proc/%d/task" % pid) if int(tid) != pid]
    assert others, "the driver runs no other thread"
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.syscall(TGKILL, pid, others[-1], signum) == 0, os.strerror(ctypes.get_errno())


@pytest.mark.skipif(TGKILL is None, reason="tgkill's number is known for x86_64 and aarch64")
@pytest.mark.parametrize("to_thread", [False, True])
def test_a_job_stopped_while_the_driver_counts_leaves_no_process(records, tmp_path, to_thread):
    # The count's child, the cluster that was starting and its workers all end with the
    # job, whichever of the driver's threads the signal reaches.
    _, inputs = records
    out_dir = tmp_path / "out"
    args = ["cotally", "0", "0", "--shards", "2", "--out", str(out_dir)] + inputs
    job = start_job(args, {"ITEMSIM_TEST_DELAY": "count-1=600"})
    try:
        _, child = wait_started(job, out_dir, "count-1")
        time.sleep(0.5)  # the cluster's processes under way too
        tree = process_tree(job.pid)
        if to_thread:
            signal_another_thread(job.pid, signal.SIGTERM)
        else:
            job.send_signal(signal.SIGTERM)
    finally:
        done = finish_job(job, args)
    for pid in [child] + tree:
        assert_gone_soon(pid)
    assert done.returncode == 128 + signal.SIGTERM
    assert done.stderr.decode().splitlines() == ["itemsim: interrupted by SIGTERM"]
    assert not (out_dir / "_lock").exists()


def process_tree(pid):
    """pid and every process below it."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        tree.append(todo.pop())
        todo += children.get(tree[-1], [])
    return tree


def listening_addresses(pids):
    """The (address, port) every TCP socket of the processes listens on."""
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                if link.startswith("socket:["):
                    inodes.add(link[len("socket:["):-1])
        except OSError:
            pass
    found = []
    for table, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
        with open(table) as rows:
            for row in rows.readlines()[1:]:
                fields = row.split()
                if fields[3] != "0A" or fields[9] not in inodes:  # 0A: listening
                    continue
                host, port = fields[1].split(":")
                raw = bytes.fromhex(host)
                # The kernel prints each 32-bit word in host (little-endian) order.
                raw = b"".join(raw[k:k + 4][::-1] for k in range(0, len(raw), 4))
                found.append((socket.inet_ntop(family, raw), int(port, 16)))
    return found


def answers_of_strangers(ports):
    """What each port on 127.0.0.1 tells a Dask peer without the job's certificate, as any
    user of the machine could ask: its identity, or None when it refuses."""
    import asyncio

    from distributed.core import rpc

    async def ask(port):
        try:
            async with rpc("tcp://127.0.0.1:%d" % port, timeout=2) as peer:
                return await asyncio.wait_for(peer.identity(), 4)
        except Exception:
            return None

    async def ask_all():
        return await asyncio.gather(*map(ask, ports))

    return asyncio.run(ask_all())


@contextlib.contextmanager
def port_taken(port):
    """Holds 127.0.0.1:port, unless another process of the machine already does."""
    holder = socket.socket()
    try:
        holder.bind(("127.0.0.1", port))
        holder.listen()
    except OSError:
        pass
    try:
        yield
    finally:
        holder.close()


def test_the_local_cluster_keeps_to_the_loopback_the_job_and_its_scratch(records, tmp_path):
    # Port 8787 taken and a stale lock in Dask's shared scratch folder: neither shows on
    # the command's stderr, which is a single run's; the cluster listens on 127.0.0.1
    # only, serves no one without the job's certificate, and its scratch is a folder of
    # the job's own, gone at the end.
    data, inputs = records
    temp = tmp_path / "tmp"
    stale = temp / "dask-worker-space"
    (stale / "worker-gone").mkdir(parents=True)
    (stale / "worker-gone.dirlock").write_bytes(b"")
    out_dir = tmp_path / "out"
    args = ["pairweave", "1", "0.5", "--shards", "2", "--out", str(out_dir)] + inputs
    with port_taken(8787):
        job = start_job(args, {"TMPDIR": str(temp), "ITEMSIM_TEST_DELAY": "compute-0=4"})
        try:
            wait_started(job, out_dir, "compute-0")
            listening = listening_addresses(process_tree(job.pid))
            scratch = sorted(os.listdir(temp))
            answers = answers_of_strangers([port for _, port in listening])
        finally:
            done = finish_job(job, args)
    assert listening and all(host == "127.0.0.1" for host, _ in listening), listening
    assert answers == [None] * len(listening), answers
    assert 8787 not in {port for _, port in listening}
    assert len(scratch) == 2 and scratch[1].startswith("itemsim-dask-"), scratch
    assert_same_as_single_run(out_dir, done, "pairweave", "1", "0.5", data)
    assert masked(done.stderr) == masked(single_run("pairweave", "1", "0.5", data)[2])
    assert sorted(os.listdir(temp)) == ["dask-worker-space"]
    assert sorted(os.listdir(stale)) == ["worker-gone", "worker-gone.dirlock"]


@pytest.mark.parametrize("taken", [False, True])
def test_the_local_cluster_serves_a_dashboard_where_asked(records, tmp_path, taken):
    _, inputs = records
    out_dir = tmp_path / "out"
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        port = holder.getsockname()[1]
        if taken:
            holder.listen()
        else:
            holder.close()
        args = ["cotally", "0", "0", "--shards", "2", "--dashboard", "127.0.0.1:%d" % port,
                "--out", str(out_dir)] + inputs
        if taken:
            done = sharded_run(args)
            assert_failed_cleanly(done, out_dir, "cannot serve the dashboard at 127.0.0.1:%d"
                                  % port)
            return
        job = start_job(args, {"ITEMSIM_TEST_DELAY": "compute-0=4"})
        try:
            wait_started(job, out_dir, "compute-0")
            with urllib.request.urlopen("http://127.0.0.1:%d/health" % port,
                                        timeout=10) as answer:
                health = answer.read()
        finally:
            done = finish_job(job, args)
    assert done.returncode == 0, done.stderr.decode()
    assert health == b"ok"


@pytest.mark.parametrize("program,p1,p2", [("pairweave", "1", "0"), ("cotally", "0", "0")])
def test_plain_files_are_counted_and_routed_in_byte_ranges(scheduler, tmp_path, program, p1,
                                                           p2):
    lines = record_sets(16).splitlines(keepends=True)
    # CRLF lines too; the last line has no newline.
    data = b"".join(line[:-1] + b"\r\n" if k % 4 == 1 and line.endswith(b"\n") else line
                    for k, line in enumerate(lines))
    inputs = write_inputs(tmp_path, data)
    out_dir = tmp_path / "out"
    timings = tmp_path / "timings.tsv"
    done = sharded_run(["--shards", "3", "--range-bytes", "3K", "--timings", str(timings),
                        "--keep-work", "--scheduler", scheduler, "--out", str(out_dir), program,
                        p1, p2] + inputs)
    assert_same_as_single_run(out_dir, done, program, p1, p2, data)
    sizes = [os.path.getsize(path) for path in inputs]
    expected = ["file-0.%d" % j for j in range(math.ceil(sizes[0] / 3072))] + ["file-1"] + [
        "file-2.%d" % j for j in range(math.ceil(sizes[2] / 3072))]
    routed = os.listdir(job_work(out_dir) / "routed")
    assert sorted(routed) == sorted(expected) and len(expected) > 6
    rows = [line.split("\t") for line in timings.read_text().splitlines()]
    assert rows[0] == ["name", "pid", "start", "end"]
    names = {row[0] for row in rows[1:]}
    assert {"count-0.0", "route-0.1", "count-1", "route-2.0", "plan", "compute-2", "report",
            "driver:connect", "driver:wait"} <= names
    assert all(0 <= float(row[2]) <= float(row[3]) for row in rows[1:])


def zstd_compressed(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True,
                          check=True).stdout


def test_zstd_files_are_read_whole_and_cut_compressed_files_refused(scheduler, records,
                                                                   tmp_path):
    data, inputs = records
    # Small ranges asked for: a compressed file is never cut into them.
    first = tmp_path / "in-0.zst"
    first.write_bytes(zstd_compressed(open(inputs[0], "rb").read()))
    assert first.stat().st_size > 2048
    out_dir = tmp_path / "out"
    done = sharded_run(["--shards", "2", "--range-bytes", "1K", "--scheduler", scheduler,
                        "--out", str(out_dir), "pairweave", "1", "0", str(first)] + inputs[1:])
    assert_same_as_single_run(out_dir, done, "pairweave", "1", "0", data)
    for name, whole in (("cut.gz", open(inputs[1], "rb").read()),
                        ("cut.zst", first.read_bytes())):
        cut = tmp_path / name
        cut.write_bytes(whole[:len(whole) * 2 // 3])
        out_dir = tmp_path / ("out-" + name)
        done = sharded_run(["--shards", "2", "--retries", "0", "--scheduler", scheduler,
                            "--out", str(out_dir), "cotally", "0", "0", inputs[0], str(cut),
                            inputs[2]])
        assert_failed_cleanly(done, out_dir, str(cut), "stream ends early")


def test_a_file_is_a_whole_number_of_records(scheduler, tmp_path):
    # A first file whose last line has no line feed ends that line at its end: the
    # single run to equal is on the files with the line ended, not on `cat a b`.
    first, second = b'{"1":1,"2":1}\n{"1":1,"2":1}', b'{"5":1,"6":1}\n{"1":1,"5":1}\n'
    paths = [tmp_path / "a.txt", tmp_path / "b.txt"]
    for path, data in zip(paths, (first, second)):
        path.write_bytes(data)
    out_dir = tmp_path / "out"
    done = sharded_run(["cotally", "0", "0", "--shards", "2", "--scheduler", scheduler,
                        "--out", str(out_dir)] + [str(path) for path in paths])
    assert_same_as_single_run(out_dir, done, "cotally", "0", "0", first + b"\n" + second)
    assert single_run("cotally", "0", "0", first + second)[1] != final_output(out_dir)[0]


def test_progress_counts_every_task(scheduler, records, tmp_path):
    _, inputs = records
    done = sharded_run(["cotally", "0", "0", "--shards", "2", "--progress", "--scheduler",
                        scheduler, "--out", str(tmp_path / "out")] + inputs)
    assert done.returncode == 0, done.stderr.decode()
    total = 3 + 1 + 3 + 2 + 2 + 1  # count, plan, route, compute, merge, report
    assert b"\rtasks %d of %d\n" % (total, total) in done.stderr


def test_pairweave_with_fewer_than_two_items_ends_like_a_single_run(scheduler, tmp_path):
    # A single run's status and stderr, kept in _report as a finished job's is; no lines
    # and no _SUCCESS (whose status is 0); the work goes as after success.
    data = b'{"5":1,"5":2}\n{"5":0.1,"7":0.2}\n'
    path = tmp_path / "one.txt"
    path.write_bytes(data)
    out_dir = tmp_path / "out"
    status, stdout, stderr = single_run("pairweave", "1", "0.5", data)
    assert status == 255 and stdout == b""
    done = sharded_run(["pairweave", "1", "0.5", "--shards", "3", "--scheduler", scheduler,
                        "--out", str(out_dir), str(path)])
    assert done.returncode == 255
    assert masked(done.stderr) == masked(stderr)
    assert (out_dir / "_report").read_bytes() == done.stderr
    assert os.listdir(out_dir) == ["_report"]


# ---------------------------------------------------------------- faults

def assert_failed_cleanly(done, out_dir, *words):
    assert done.returncode == 1
    lines = done.stderr.decode().strip().splitlines()
    assert len(lines) == 1, done.stderr.decode()
    assert lines[0].startswith("itemsim: ")
    for word in words:
        assert word in lines[0]
    assert final_output(out_dir)[1] == []
    assert not (out_dir / "_SUCCESS").exists()
    assert not (out_dir / "_report").exists()


# The driver with the stopping signals at their defaults, as a terminal starts it, though
# the tests run under nohup or as a background job (SIGINT and SIGHUP ignored, which a
# child inherits); the tests send them.
DRIVER = [PYTHON, "-c", "import os, signal, sys\n"
          "for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):\n"
          "    signal.signal(s, signal.SIG_DFL)\n"
          "os.execv(sys.executable, [sys.executable, '-m', 'itemsim.distributed'] + sys.argv[1:])"]


def start_job(args, env_extra):
    env = dict(os.environ, ITEMSIM_BIN_DIR=os.path.dirname(ITEMSHARD))
    env.update(env_extra)
    return subprocess.Popen(DRIVER + args, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


@contextlib.contextmanager
def signals_ignored(*signums):
    """This process ignores the signals, as under nohup or in a background job."""
    held = {signum: signal.signal(signum, signal.SIG_IGN) for signum in signums}
    try:
        yield
    finally:
        for signum, handler in held.items():
            signal.signal(signum, handler)


def finish_job(job, args, timeout=JOB_SECONDS):
    try:
        stdout, stderr = job.communicate(timeout=timeout)
    finally:
        if job.poll() is None:
            job.kill()
            job.wait()
    return subprocess.CompletedProcess(args, job.returncode, stdout, stderr)


def wait_started(job, out_dir, name):
    """The (worker pid, child pid) of a slowed task, once its child runs."""
    deadline = time.monotonic() + JOB_SECONDS
    while not list((out_dir / "_work").glob("*/_hooks/started-" + name)):
        if time.monotonic() > deadline or job.poll() is not None:
            job.kill()
            raise AssertionError("%s never started: %r" % (name, job.communicate()))
        time.sleep(0.05)
    marker, = (out_dir / "_work").glob("*/_hooks/started-" + name)
    worker, child = marker.read_text().split()
    return int(worker), int(child)


def is_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def assert_gone_soon(pid):
    deadline = time.monotonic() + STOP_SECONDS
    while not is_gone(pid):
        assert time.monotonic() < deadline, "process %d outlived its task" % pid
        time.sleep(0.05)


def test_a_worker_killed_mid_job_changes_nothing(scheduler, records, tmp_path):
    data, inputs = records
    out_dir = tmp_path / "out"
    args = ["pairweave", "1", "0.5", "--shards", "3", "--scheduler", scheduler, "--keep-work",
            "--out", str(out_dir)] + inputs
    job = start_job(args, {"ITEMSIM_TEST_DELAY": "compute-0=3"})
    try:
        victim, child = wait_started(job, out_dir, "compute-0")
        assert victim in worker_pids(scheduler).values()
        os.kill(victim, signal.SIGKILL)
        assert_gone_soon(child)  # the native child dies with its worker
    finally:
        done = finish_job(job, args)
    assert_same_as_single_run(out_dir, done, "pairweave", "1", "0.5", data)
    rerun_by, _ = wait_started(job, out_dir, "compute-0")
    assert rerun_by != victim and victim not in worker_pids(scheduler).values()


def child_environment(pid):
    with open("/proc/%d/environ" % pid, "rb") as environ:
        entries = environ.read().split(b"\0")
    return dict(entry.split(b"=", 1) for entry in entries if b"=" in entry)


@pytest.mark.parametrize("driver_trim", [None, b"131072"])
def test_native_steps_get_the_drivers_malloc_settings_not_the_nannys(scheduler, records,
                                                                     tmp_path, driver_trim):
    _, inputs = records
    out_dir = tmp_path / "out"
    args = ["cotally", "0", "0", "--shards", "2", "--native-threads", "3", "--scheduler",
            scheduler, "--out", str(out_dir)] + inputs
    env_extra = {"ITEMSIM_TEST_DELAY": "compute-1=2"}
    env_extra.update({"MALLOC_TRIM_THRESHOLD_": driver_trim.decode()} if driver_trim else {})
    job = start_job(args, env_extra)
    try:
        worker, child = wait_started(job, out_dir, "compute-1")
        # The nanny gives its worker a trim threshold of its own.
        assert child_environment(worker).get(b"MALLOC_TRIM_THRESHOLD_") not in (None, driver_trim)
        # Read while the child execs, its environment can be empty or still the
        # worker's: the child's own is the one with the step's thread count.
        deadline = time.monotonic() + 10
        seen = child_environment(child)
        while seen.get(b"OMP_NUM_THREADS") != b"3" and time.monotonic() < deadline:
            time.sleep(0.02)
            seen = child_environment(child)
    finally:
        done = finish_job(job, args)
    assert done.returncode == 0, done.stderr.decode()
    assert seen.get(b"MALLOC_TRIM_THRESHOLD_") == driver_trim
    assert seen.get(b"OMP_NUM_THREADS") == b"3"


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_an_interrupted_job_stops_its_children(scheduler, records, tmp_path, signum):
    _, inputs = records
    out_dir = tmp_path / "out"
    args = ["cotally", "0", "0", "--shards", "2", "--scheduler", scheduler, "--out",
            str(out_dir)] + inputs
    with signals_ignored(signal.SIGINT, signal.SIGHUP):
        job = start_job(args, {"ITEMSIM_TEST_DELAY": "compute-1=600"})
    try:
        _, child = wait_started(job, out_dir, "compute-1")
        job.send_signal(signum)
    finally:
        done = finish_job(job, args)
    assert_gone_soon(child)
    assert done.returncode == 128 + signum
    assert done.stderr.decode().splitlines() == [
        "itemsim: interrupted" + ("" if signum == signal.SIGINT else
                                  " by " + signal.Signals(signum).name)]
    assert final_output(out_dir)[1] == [] and not (out_dir / "_SUCCESS").exists()
    assert not (out_dir / "_lock").exists()


def test_an_output_folder_serves_one_job_at_a_time(scheduler, records, tmp_path):
    # A job holds its folder; a second is refused at once and touches nothing; the
    # lock goes with a killed driver, and the rerun's clearing of the dead job's work
    # stops that job's step still running on the cluster.
    data, inputs = records
    out_dir = tmp_path / "out"
    args = ["pairweave", "1", "0.5", "--shards", "2", "--scheduler", scheduler, "--out",
            str(out_dir)] + inputs
    first = start_job(args, {"ITEMSIM_TEST_DELAY": "compute-0=600"})
    try:
        _, child = wait_started(first, out_dir, "compute-0")
        # The other steps may still be writing: the files they have written stay.
        work = [path for path in job_work(out_dir).rglob("*") if ".tmp" not in path.name]
        second = sharded_run(args, timeout=30)
        assert second.returncode == 1
        assert second.stderr.decode().splitlines() == [
            "itemsim: %s is in use by another job (pid %d on %s)" %
            (out_dir, first.pid, socket.gethostname())]
        assert [path for path in work if not path.exists()] == []
    finally:
        first.kill()
        finish_job(first, args)
    rerun = sharded_run(args)
    assert_gone_soon(child)
    assert_same_as_single_run(out_dir, rerun, "pairweave", "1", "0.5", data)
    assert sorted(os.listdir(out_dir)) == ["_SUCCESS", "_report", "part-00000", "part-00001"]


def test_a_lost_scheduler_ends_the_job_at_once_in_one_line(records, tmp_path):
    _, inputs = records
    out_dir = tmp_path / "out"
    with running_cluster(tmp_path, workers=1) as (address, processes):
        args = ["cotally", "0", "0", "--shards", "2", "--scheduler", address, "--out",
                str(out_dir)] + inputs
        job = start_job(args, {"ITEMSIM_TEST_DELAY": "compute-1=600"})
        try:
            _, child = wait_started(job, out_dir, "compute-1")
            os.kill(processes[0].pid, signal.SIGKILL)
        finally:
            # Well before the client's 60 s of trying to reconnect.
            done = finish_job(job, args, timeout=30)
        assert_gone_soon(child)
    assert_failed_cleanly(done, out_dir, "lost the scheduler at %s" % address)


def test_a_step_over_its_time_is_stopped_and_named(scheduler, records, tmp_path):
    _, inputs = records
    out_dir = tmp_path / "out"
    done = sharded_run(["pairweave", "1", "0", "--shards", "2", "--task-timeout", "3",
                        "--retries", "0", "--scheduler", scheduler, "--out", str(out_dir)]
                       + inputs, {"ITEMSIM_TEST_DELAY": "compute-1=600"})
    assert_failed_cleanly(done, out_dir, "compute of shard 1 failed: timed out after 3 s")


@pytest.mark.parametrize("program", ["pairweave", "cotally"])
def test_native_steps_that_fail_once_are_retried(scheduler, records, tmp_path, program):
    data, inputs = records
    out_dir = tmp_path / "out"
    failing = ["count-2", "plan", "route-1", "compute-1", "merge-0", "report"]
    done = sharded_run([program, "0.5", "0", "--shards", "3", "--scheduler", scheduler,
                        "--keep-work", "--out", str(out_dir)] + inputs,
                       {"ITEMSIM_TEST_FAIL_ONCE": ",".join(failing)})
    assert_same_as_single_run(out_dir, done, program, "0.5", "0", data)
    hooks = job_work(out_dir) / "_hooks"
    assert sorted(os.listdir(hooks)) == sorted("failed-" + name for name in failing)


def test_a_step_that_fails_every_time_names_itself(scheduler, records, tmp_path):
    _, inputs = records
    out_dir = tmp_path / "out"
    done = sharded_run(["cotally", "0", "0", "--shards", "3", "--retries", "0", "--scheduler",
                        scheduler, "--out", str(out_dir)] + inputs,
                       {"ITEMSIM_TEST_FAIL_ONCE": "compute-2"})
    assert_failed_cleanly(done, out_dir, "compute of shard 2 failed", "signal 9")


@pytest.mark.parametrize("bad", ["missing", "directory"])
def test_an_unreadable_input_ends_the_job_naming_it(scheduler, records, tmp_path, bad):
    _, inputs = records
    path = tmp_path / bad
    if bad == "directory":
        path.mkdir()
    out_dir = tmp_path / "out"
    done = sharded_run(["pairweave", "1", "0", "--shards", "2", "--scheduler", scheduler,
                        "--out", str(out_dir), inputs[0], str(path), inputs[2]])
    assert_failed_cleanly(done, out_dir, str(path))


def test_a_shard_out_of_memory_is_reported_not_hung(scheduler, records, tmp_path):
    _, inputs = records
    out_dir = tmp_path / "out"
    done = sharded_run(["pairweave", "1", "0", "--shards", "2", "--memory-limit", "16M",
                        "--retries", "1", "--scheduler", scheduler, "--out", str(out_dir)]
                       + inputs)
    assert_failed_cleanly(done, out_dir, "failed: out of memory")


def test_an_earlier_runs_output_is_kept_unless_overwritten(scheduler, records, tmp_path):
    _, inputs = records
    out_dir = tmp_path / "out"
    args = ["cotally", "0", "0", "--shards", "2", "--scheduler", scheduler, "--out",
            str(out_dir)] + inputs
    assert sharded_run(args).returncode == 0
    first = final_output(out_dir)
    again = sharded_run(args)
    assert again.returncode == 1 and b"--overwrite" in again.stderr
    assert final_output(out_dir) == first
    assert sharded_run(args + ["--overwrite"]).returncode == 0
    assert final_output(out_dir) == first


FULL_DISK_SCRIPT = r"""
small=$1; shift
mount -t tmpfs -o size=4m itemsim-full-disk "$small" 2>/dev/null || exit 77
"$@" >"$small.stdout" 2>"$small.stderr" &
job=$!
# Fills the disk while the report step waits, so that publishing meets it full.
until ls "$small"/out/_work/*/_hooks/started-report >/dev/null 2>&1; do
  kill -0 $job 2>/dev/null || break
  sleep 0.05
done
cat /dev/zero >"$small/fill" 2>/dev/null
wait $job
echo $? >"$small.status"
ls -A "$small/out" >"$small.listing"
"""


def test_a_disk_full_while_publishing_publishes_nothing(records, tmp_path):
    # On a tmpfs in a mount namespace of its own, which goes with the namespace.
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("cannot make a mount namespace")
    _, inputs = records
    small = tmp_path / "small"
    small.mkdir()
    env = dict(os.environ, ITEMSIM_BIN_DIR=os.path.dirname(ITEMSHARD),
               ITEMSIM_TEST_DELAY="report=2")
    args = ["cotally", "0", "0", "--shards", "2", "--out", str(small / "out")] + inputs
    done = subprocess.run(["unshare", "--mount", "sh", "-c", FULL_DISK_SCRIPT, "sh", str(small)]
                          + DRIVER + args, env=env, capture_output=True, timeout=JOB_SECONDS)
    if done.returncode == 77:
        pytest.skip("cannot mount a tmpfs")
    assert done.returncode == 0, done.stderr.decode()
    assert (tmp_path / "small.status").read_text() == "1\n"
    lines = (tmp_path / "small.stderr").read_text().splitlines()
    assert len(lines) == 1 and re.fullmatch(
        r"itemsim: publishing into %s failed, nothing was published: No space left on "
        r"device: %s/_work/[^/]+/_report" % ((re.escape(str(small / "out")),) * 2),
        lines[0]), lines
    assert (tmp_path / "small.listing").read_text().split() == ["_work"]


def test_publishing_undoes_its_moves_when_one_fails(tmp_path, monkeypatch):
    from itemsim import distributed as driver

    out_dir, work = tmp_path / "out", tmp_path / "out" / "_work" / "job"
    (work / "merged").mkdir(parents=True)
    for r in range(3):
        (work / "merged" / ("part-%d" % r)).write_bytes(b"lines %d\n" % r)
    moves = []
    rename = os.rename

    def rename_until_the_disk_is_full(source, target):
        moves.append(target)
        if len(moves) == 4:  # the report's move, after the parts'
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), target)
        rename(source, target)

    monkeypatch.setattr(os, "rename", rename_until_the_disk_is_full)
    with pytest.raises(driver.JobFailed, match="nothing was published: No space left"):
        driver.publish(str(out_dir), str(work), 3, "report\n", True)
    monkeypatch.undo()
    assert len(moves) == 4 + 3  # and the three undone
    assert os.listdir(out_dir) == ["_work"]
    assert [(work / "merged" / ("part-%d" % r)).read_bytes() for r in range(3)] == [
        b"lines 0\n", b"lines 1\n", b"lines 2\n"]


def test_the_command_line_is_checked(tmp_path):
    done = sharded_run(["pairweave", "1", "0.5", "--out", "/nonexistent/x", "in.txt"])
    assert done.returncode == 2 and b"--shards" in done.stderr
    done = sharded_run(["--help"])
    assert done.returncode == 0 and b"--scheduler" in done.stdout
    done = sharded_run(["cotally", "0", "0", "--shards", "2", "--dashboard", "127.0.0.1:0",
                        "--scheduler", "tcp://127.0.0.1:1", "--out", str(tmp_path), "in.txt"])
    assert done.returncode == 2 and b"--dashboard" in done.stderr


@pytest.mark.parametrize("counts,bound", [
    (["--shards", "2000000"], b"at most 1048576 (2^20)"),
    (["--shards", "1048577"], b"at most 1048576 (2^20)"),
    (["--shards", "2", "--merges", "1048577"], b"at most 1048576 (2^20)"),
    (["--shards", "2", "--pass-tokens", str(2**40 + 1)], b"at most 1099511627776 (2^40)"),
])
def test_counts_past_itemshards_bound_are_refused_before_anything_is_made(records, tmp_path,
                                                                          counts, bound):
    _, inputs = records
    out_dir = tmp_path / "out"
    done = sharded_run(["cotally", "1", "0", "--out", str(out_dir)] + counts + inputs,
                       timeout=30)
    assert done.returncode == 2
    assert bound in done.stderr.splitlines()[-1]
    assert not out_dir.exists()


def test_an_out_that_is_a_file_is_one_line(records, tmp_path):
    _, inputs = records
    out = tmp_path / "out"
    out.write_bytes(b"kept")
    done = sharded_run(["cotally", "0", "0", "--shards", "2", "--out", str(out)] + inputs)
    assert done.returncode == 1
    assert done.stderr.decode().splitlines() == ["itemsim: --out %s is not a directory" % out]
    assert out.read_bytes() == b"kept"


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
