"""What the tests of the Dask driver share: the programs, a running cluster of
its own, record sets, and jobs run, watched and stopped as a user runs them."""

import contextlib
import gzip
import math
import os
import random
import re
import signal
import socket
import subprocess
import sys
import time

from programs import program_path

# The interpreter running the tests, which has the package installed (make
# python-test installs it into a venv of Debian's Python); the driver and the
# workers run on it too.
PYTHON = sys.executable
JOB_SECONDS = 120
START_SECONDS = 60
STOP_SECONDS = 10
TIMESTAMP = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
ITEMSHARD = program_path("itemshard")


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


def single_run(program, p1, p2, data):
    path = program_path(program)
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
