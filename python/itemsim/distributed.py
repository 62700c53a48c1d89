"""Exact sharded runs of pairweave and cotally on a Dask cluster.

    /usr/bin/python3 -m itemsim.distributed pairweave ALPHA THRESHOLD --shards S --out DIR FILE...

Each step is a Dask task that runs the native `itemshard` program: count (per input
file, or per byte range of a large plain one), plan, route (likewise), compute (per
shard), merge (per item range) and report. With the local cluster the driver runs the
counts itself while the cluster starts, and the plan and routes too while it still does. The concatenated DIR/part-NNNNN files are a
single run's standard output byte for byte; DIR/_report and this command's standard error
carry its statistics report.
A job holds DIR/_lock for its life, keeps its intermediate files in DIR/_work/JOB and
publishes its final files all or nothing (itemsim._publish); its cluster is a running
scheduler's or a local one (itemsim._cluster).
"""

import argparse
import math
import os
import shutil
import signal
import sys
import tempfile
import time
import traceback

from itemsim import _core
from itemsim import _sharded_tasks as tasks
from itemsim._cluster import (close_cluster, connect, count_while_cluster_starts,
                              default_native_threads, task_slots, worker_slots)
from itemsim._job import JobFailed, os_error_text, write_atomically
from itemsim._publish import (lock_out_dir, make_out_dir, merged_path, prepare_out_dir,
                              publish, unlock_out_dir)

PROGRAMS = ("pairweave", "cotally")
# Dask's own messages (and anything else written to this process's descriptor 2 while the
# cluster runs), in the job's work folder: the command's stderr is the job's own lines.
DASK_LOG = "dask.log"
USAGE_STATUS = 2
FAILURE_STATUS = 1
# pairweave with fewer than two items in the whole input, as a single run ends.
EMPTY_STATUS = 255
# A plain file is cut into ranges of no fewer bytes by default: a count or route task of
# less would cost more in starting and planning than it saves.
MIN_RANGE_BYTES = 8 << 20
GZIP_MAGIC = b"\x1f\x8b"
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
# itemshard's own bounds of the shard and merge counts and of a pass's tokens.
MOST_COUNT = _core.SHARD_MOST_COUNT
MOST_PASS_TOKENS = _core.SHARD_MOST_PASS_TOKENS
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def parse_bytes(text):
    """A byte count with an optional K, M, G or T suffix (powers of 1024)."""
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
    text = text.strip().upper().rstrip("B")
    factor = scale.get(text[-1:], 1)
    number = text[:-1] if text[-1:] in scale else text
    try:
        value = int(float(number) * factor)
    except ValueError:
        raise argparse.ArgumentTypeError("not a byte count: %r" % text)
    if value <= 0:
        raise argparse.ArgumentTypeError("must be positive: %r" % text)
    return value


def positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1: %r" % text)
    return value


def bounded_int(text, most):
    """A count of at least 1 and at most `most`, a power of two: itemshard's bound,
    checked before anything is made."""
    value = positive_int(text)
    if value > most:
        raise argparse.ArgumentTypeError("must be at most %d (2^%d): %r"
                                         % (most, most.bit_length() - 1, text))
    return value


def count_int(text):
    """A shard or merge count."""
    return bounded_int(text, MOST_COUNT)


def pass_tokens_int(text):
    return bounded_int(text, MOST_PASS_TOKENS)


def build_parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m itemsim.distributed",
        description="Run pairweave or cotally as one job of Dask tasks over sharded items; "
        "the output equals a single run's byte for byte.",
        epilog="Inputs, DIR and itemshard must be at the same paths on every worker (a shared "
        "filesystem). One job at a time uses DIR (it holds DIR/_lock). Exit status: 0 done "
        "(DIR/part-*, DIR/_report, then DIR/_SUCCESS), 1 the job failed (one line on stderr "
        "naming what failed; no final files), 2 a bad command line, 255 pairweave with fewer "
        "than two items, like a single run (DIR/_report alone), 128+N stopped by signal N "
        "(SIGINT, SIGTERM, SIGHUP). Parameters that begin with '-' "
        "(-inf) follow the options and '--': --shards 4 --out DIR -- cotally -inf 0 FILE.",
    )
    parser.add_argument("program", choices=PROGRAMS)
    parser.add_argument("p1", metavar="P1", help="pairweave: alpha; cotally: threshold1")
    parser.add_argument("p2", metavar="P2", help="pairweave: threshold; cotally: threshold2")
    parser.add_argument("files", metavar="FILE", nargs="+",
                        help="record files (plain, gzip or zstd), read in the order given")
    parser.add_argument("--shards", type=count_int, required=True, metavar="S",
                        help="number of shards (1 to 2^20)")
    parser.add_argument("--merges", type=count_int, metavar="M",
                        help="number of merge ranges, so of output files (1 to 2^20; default: "
                        "--shards)")
    parser.add_argument("--out", required=True, metavar="DIR", help="output directory")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running scheduler, e.g. tcp://host:8786 (default: start a local "
                        "cluster of worker processes)")
    parser.add_argument("--workers", type=positive_int, default=2, metavar="N",
                        help="local cluster: worker processes (default 2)")
    parser.add_argument("--threads-per-worker", type=positive_int, default=2, metavar="T",
                        help="local cluster: tasks each worker runs at once (default 2)")
    parser.add_argument("--dashboard", metavar="ADDRESS",
                        help="local cluster: serve Dask's HTTP dashboard at ADDRESS, e.g. "
                        "127.0.0.1:8787 (default: none; the cluster listens on 127.0.0.1 only)")
    parser.add_argument("--native-threads", type=positive_int, metavar="N",
                        help="threads of each native step (OMP_NUM_THREADS; default: the cores "
                        "over the local cluster's task slots, 1 with --scheduler)")
    parser.add_argument("--memory-limit", type=parse_bytes, metavar="BYTES",
                        help="address space of each native step, e.g. 4G (default: none)")
    parser.add_argument("--task-timeout", type=float, metavar="SECONDS",
                        help="stop a native step that runs longer (default: none)")
    parser.add_argument("--retries", type=int, default=2, metavar="N",
                        help="retries of a failed task (default 2)")
    parser.add_argument("--range-bytes", type=parse_bytes, metavar="BYTES",
                        help="count and route a plain file in ranges of about this many bytes, "
                        "as tasks side by side (default: the file over the cluster's task "
                        "slots, ranges of at least 8M; gzip and zstd files stay whole)")
    parser.add_argument("--pass-tokens", type=pass_tokens_int, metavar="N",
                        help="cotally: the most record tokens a shard's compute holds at once, "
                        "in passes over its records (default: twice its tokens over the shard "
                        "count, at most half of them, at least 2^20); larger is faster and "
                        "takes more memory")
    parser.add_argument("--timings", metavar="FILE",
                        help="write each task's start and end, each step's span and the "
                        "driver's own phases (seconds from the process's start, "
                        "tab-separated) to FILE")
    parser.add_argument("--bin-dir", metavar="DIR",
                        help="directory of itemshard (default: $ITEMSIM_BIN_DIR, "
                        "then itemsim/bin, then PATH)")
    parser.add_argument("--progress", action="store_true",
                        help="show 'tasks N of M' on stderr even when it is not a terminal")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace the final files of an earlier run in DIR")
    parser.add_argument("--keep-work", action="store_true",
                        help="keep DIR/_work (the intermediate files) after success")
    return parser


def parse_arguments(argv):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.dashboard and args.scheduler:
        parser.error("--dashboard is the local cluster's; a running scheduler serves its own")
    return args


class Interrupted(KeyboardInterrupt):
    """A stopping signal (SIGINT, SIGTERM, SIGHUP): the job is given up as on Ctrl-C."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# The job's own lines (its report, its failure, the progress) go here; descriptor 2 goes
# to the job's Dask log while the cluster runs.
_user_stream = [sys.stderr]


def tell(text):
    _user_stream[0].write(text)
    _user_stream[0].flush()


def divert_stderr(log_path):
    """Points descriptor 2 at log_path: Dask's loggers and warnings, and the local
    cluster's processes, which inherit it, write there; the job's lines keep the stderr
    the command was given."""
    saved = os.dup(2)  # not inherited: children write to descriptor 2 only
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(log, 2)
    os.close(log)
    _user_stream[0] = os.fdopen(saved, "w", encoding="utf-8", errors="replace")


def silence_stderr():
    """Points descriptor 2 at /dev/null, so that the log can go with the work folder (an
    open file would keep a removed folder's name on NFS) and no late message of Dask's
    reaches the terminal."""
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    os.close(null)


# A stopping signal raises Interrupted once, in the main thread, until the job's output is
# published; one arriving while it is cleaning up, or after publishing, is let go.
_signal_state = {"armed": True, "seen": None}


def on_stopping_signal(signum, frame):
    if _signal_state["armed"] and _signal_state["seen"] is None:
        _signal_state["seen"] = signum
        raise Interrupted(signum)


def catch_stopping_signals():
    """SIGINT, SIGTERM and SIGHUP give the job up alike; a signal ignored when the command
    started (nohup, a background job's SIGINT) stays ignored."""
    for signum in STOPPING_SIGNALS:
        if signal.getsignal(signum) not in (signal.SIG_IGN, None):
            signal.signal(signum, on_stopping_signal)


def is_compressed(head):
    """True when a file's first bytes are gzip's or zstd's magic (a frame or a skippable one)."""
    skippable = len(head) == 4 and head[0] & 0xF0 == 0x50 and head[1:] == b"\x2a\x4d\x18"
    return head[:2] == GZIP_MAGIC or head == ZSTD_MAGIC or skippable


def is_plain_file(path):
    """True for a regular file that starts with neither gzip's nor zstd's magic bytes."""
    try:
        with open(path, "rb") as data:
            return os.path.isfile(path) and not is_compressed(data.read(4))
    except OSError:
        return False


def input_ranges(path, range_bytes, slots):
    """The byte ranges [(begin, end)] a file is counted and routed in; [None] for whole.

    The native steps cut at line starts, so that the ranges take every line once."""
    if not is_plain_file(path):
        return [None]
    size = os.path.getsize(path)
    if range_bytes:
        pieces = math.ceil(size / range_bytes)
    else:
        pieces = min(slots, size // MIN_RANGE_BYTES)
    if pieces <= 1:
        return [None]
    return [(size * j // pieces, size * (j + 1) // pieces) for j in range(pieces)]


def job_inputs(args, slots):
    """The inputs as (name suffix, label, path, range) in input order."""
    inputs = []
    for i, path in enumerate(args.files):
        ranges = input_ranges(path, args.range_bytes, slots)
        for j, byte_range in enumerate(ranges):
            if byte_range is None:
                inputs.append(("%d" % i, path, path, None))
            else:
                inputs.append(("%d.%d" % (i, j), "%s bytes %d-%d" % ((path,) + byte_range), path,
                               byte_range))
    return inputs


def range_words(byte_range):
    return [] if byte_range is None else ["--bytes", "%d-%d" % byte_range]


def merge_count(args):
    """The job's merge ranges, as itemshard plan counts them."""
    return args.merges or _core.default_merges(args.shards)


def job_steps(args, binary, work, slots):
    """The tasks of the job as (name, label, kind, argv, dependency names), in order."""
    shards, merges = args.shards, merge_count(args)
    plan = os.path.join(work, "plan")
    inputs = job_inputs(args, slots)
    steps = []
    count_files = []
    for suffix, label, path, byte_range in inputs:
        counts = os.path.join(work, "counts", "count-" + suffix)
        count_files.append(counts)
        argv = [binary, "count", args.program, args.p1, args.p2, "-o", counts]
        steps.append(("count-" + suffix, "count of " + label, "count",
                      argv + range_words(byte_range) + [path], []))
    argv = [binary, "plan", "--shards", str(shards), "--merges", str(merges), "-o", plan]
    steps.append(("plan", "plan", "plan", argv + count_files,
                  ["count-" + suffix for suffix, _, _, _ in inputs]))
    for suffix, label, path, byte_range in inputs:
        routed = os.path.join(work, "routed", "file-" + suffix)
        os.makedirs(routed)
        steps.append(("route-" + suffix, "route of " + label, "step",
                      [binary, "route", plan, "-o", routed] + range_words(byte_range) + [path],
                      []))
    for k in range(shards):
        parts = os.path.join(work, "parts", "shard-%d" % k)
        os.makedirs(parts)
        # The routed pieces in input order: a file's ranges in turn hold its routed lines.
        routed = [os.path.join(work, "routed", "file-" + suffix,
                               _core.ROUTED_FILE_PREFIX + str(k)) for suffix, _, _, _ in inputs]
        passes = []
        if args.pass_tokens and args.program == "cotally":
            passes = ["--pass-tokens", str(args.pass_tokens)]
        steps.append(("compute-%d" % k, "compute of shard %d" % k, "step",
                      [binary, "compute", plan, str(k)] + passes + ["-o", parts] + routed,
                      ["route-" + suffix for suffix, _, _, _ in inputs]))
    for r in range(merges):
        out = merged_path(work, r)
        inputs = [os.path.join(work, "parts", "shard-%d" % k, _core.PART_FILE_PREFIX + str(r))
                  for k in range(shards)]
        steps.append(("merge-%d" % r, "merge of range %d" % r, "step",
                      [binary, "merge", plan, str(r), "-o", out] + inputs,
                      ["compute-%d" % k for k in range(shards)]))
    hists = [merged_path(work, r) + _core.COUNTERS_SUFFIX for r in range(merges)]
    steps.append(("report", "report", "report", [binary, "report", plan] + hists,
                  ["merge-%d" % r for r in range(merges)]))
    return steps


def submit_job(client, steps, work, options, retries, futures, labels, done=None):
    """Submits every step but those done ({name: result}, run by the driver) into futures
    ({name: future}) and labels ({future key: label}), which hold those submitted if it is
    interrupted."""
    functions = {"count": tasks.count_task, "plan": tasks.plan_task,
                 "step": tasks.step_task, "report": tasks.report_task}
    done = done or {}
    # The routes need nothing but the plan, which Dask would keep them beside, one
    # worker's slots at a time: each is asked for on a slot of its own (any worker may
    # still take it).
    slots = worker_slots(client)
    routes = 0
    for name, label, kind, argv, needs in steps:
        if name in done:
            continue
        inputs = [done[need] if need in done else futures[need] for need in needs]
        if kind in ("step", "report"):
            inputs = [done["plan"] if "plan" in done else futures["plan"]] + inputs
        placement = {}
        if name.startswith("route-") and slots:
            placement = {"workers": [slots[routes % len(slots)]], "allow_other_workers": True}
            routes += 1
        key = "itemsim-%s-%s" % (name, os.urandom(6).hex())
        future = client.submit(functions[kind], label, name, argv, work, options, *inputs,
                               pure=False, retries=retries, key=key, **placement)
        futures[name] = future
        labels[future.key] = label


def failure_line(future, label, client, scheduler_address):
    if future.status == "cancelled":
        if client.status != "running":
            # The client cancels every future when it loses the scheduler, whose state of
            # the job is gone with it.
            return "lost the scheduler at %s mid-job" % scheduler_address
        return "%s failed: cancelled by the cluster (the scheduler restarted or was lost)" % label
    error = future.exception()
    if isinstance(error, tasks.TaskFailed):
        return str(error)
    text = " ".join(str(error).split()) or type(error).__name__
    return "%s failed: %s: %s" % (label, type(error).__name__, text)


def wait_for_job(futures, labels, show_progress, client, scheduler_address):
    """Waits for every task; raises JobFailed on the first that fails for good."""
    from distributed import as_completed

    total, done = len(futures), 0
    try:
        for future in as_completed(list(futures.values())):
            if future.status != "finished":
                raise JobFailed(failure_line(future, labels[future.key], client,
                                             scheduler_address))
            done += 1
            if show_progress:
                tell("\rtasks %d of %d" % (done, total))
    finally:
        if show_progress and done:
            tell("\n")


def give_up(client, futures, work):
    """Stops what still runs of a job that cannot finish."""
    # Running children watch this marker: they stop rather than finish for nothing.
    try:
        write_atomically(os.path.join(work, tasks.CANCEL_MARKER), b"")
    except OSError:
        pass
    if client.status == "running":  # a lost scheduler would be waited for in vain
        try:
            client.cancel(list(futures.values()))
        except Exception:  # the outcome is the job's one line either way
            pass


def publish_uninterrupted(*publish_args):
    """publish, with the stopping signals held until it is done: after it they are let go,
    the job being complete."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS)
    try:
        publish(*publish_args)
        _signal_state["armed"] = False
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


STEP_KINDS = ("count", "plan", "route", "compute", "merge", "report")


def process_start_time():
    """When this process started (epoch seconds, to a clock tick), or None: a job's first
    fraction of a second is Python's start and the driver's imports."""
    try:
        with open("/proc/self/stat") as stat:
            started_ticks = int(stat.read().rpartition(")")[2].split()[19])
        with open("/proc/uptime") as uptime:
            up = float(uptime.read().split()[0])
        return time.time() - (up - started_ticks / os.sysconf("SC_CLK_TCK"))
    except (OSError, ValueError, IndexError):
        return None


def write_timings(path, start, phases, work):
    """FILE of --timings: one line per task's native step, per step of the job (step:KIND,
    from its first task's start to its last one's end) and per phase of the driver
    (driver:NAME): name, pid (of the worker or driver that ran a step, 0 for the spans and
    phases), start and end in seconds from the process's start."""
    steps = tasks.read_timings(work)
    rows = [(name, 0, begin, end) for name, begin, end in phases]
    for kind in STEP_KINDS:
        spans = [(begin, end) for name, _, begin, end in steps if name.split("-")[0] == kind]
        if spans:
            rows.append(("step:" + kind, 0, min(spans)[0], max(end for _, end in spans)))
    rows += steps
    rows.sort(key=lambda row: (row[2], row[0]))
    with open(path, "w") as out:
        out.write("name\tpid\tstart\tend\n")
        for name, pid, begin, end in rows:
            out.write("%s\t%d\t%.3f\t%.3f\n" % (name, pid, begin - start, end - start))


def run_job(args):
    """Runs the whole job in DIR, locked for its life; returns the exit status."""
    entered = time.time()
    started = process_start_time()
    # The job's clock starts with the process when its start can be read.
    phases = [("driver:imports", started, entered)] if started and started <= entered else []
    start = started if phases else entered
    binary = tasks.find_itemshard(args.bin_dir)
    if binary is None:
        raise JobFailed("itemshard not found (use --bin-dir or ITEMSIM_BIN_DIR)")
    args.files = [os.path.abspath(path) for path in args.files]
    out_dir = os.path.abspath(args.out)
    make_out_dir(out_dir)
    lock = lock_out_dir(out_dir)
    try:
        return run_locked_job(args, binary, out_dir, start, entered, phases)
    finally:
        unlock_out_dir(out_dir, lock)


def run_locked_job(args, binary, out_dir, start, entered, phases):
    def phase_ended(name, since):
        now = time.time()
        phases.append((name, since, now))
        return now

    work = prepare_out_dir(out_dir, args.overwrite)
    divert_stderr(os.path.join(work, DASK_LOG))
    options = {
        "hooks": {name: os.environ[name] for name in tasks.HOOK_VARIABLES if name in os.environ},
        "memory_limit": args.memory_limit,
        "timeout": args.task_timeout,
        "native_threads": default_native_threads(args),
        "timings": bool(args.timings),
        "malloc_trim": os.environ.get(tasks.MALLOC_TRIM),
    }
    show_progress = args.progress or _user_stream[0].isatty()
    since = phase_ended("driver:prepare", entered)
    # The local cluster's scratch: this job's own, not Dask's folder that every job of the
    # machine shares (whose stale locks another job's workers report).
    scratch = None if args.scheduler else tempfile.mkdtemp(prefix="itemsim-dask-")
    try:
        if args.scheduler:
            client, cluster = connect(args, scratch)
            since = phase_ended("driver:connect", since)
            steps = job_steps(args, binary, work, task_slots(client))
            done = {}
        else:
            # The local cluster's slots are known before it starts: the inputs are
            # checked and counted while it does.
            steps = job_steps(args, binary, work, args.workers * args.threads_per_worker)
            client, cluster, done = count_while_cluster_starts(args, scratch, steps, work,
                                                               options, phases)
            since = phase_ended("driver:connect", since)
        try:
            scheduler_address = args.scheduler or cluster.scheduler_address
            futures, labels = {}, {}
            try:
                submit_job(client, steps, work, options, args.retries, futures, labels, done)
                since = phase_ended("driver:submit", since)
                wait_for_job(futures, labels, show_progress, client, scheduler_address)
            except BaseException:
                give_up(client, futures, work)
                raise
            report = futures["report"].result()
            since = phase_ended("driver:wait", since)
        finally:
            close_cluster(client, cluster)
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    since = phase_ended("driver:close", since)
    # pairweave with under two items: a single run's stderr and no lines, in _report alone
    # (no parts, no _SUCCESS, since the status is not 0).
    status = EMPTY_STATUS if report["status"] == EMPTY_STATUS else 0
    parts = 0 if status else merge_count(args)
    publish_uninterrupted(out_dir, work, parts, report["stderr"], status == 0)
    tell(report["stderr"])
    phase_ended("driver:publish", since)
    if args.timings:
        write_timings(args.timings, start, phases, work)
    if not args.keep_work:
        silence_stderr()
        shutil.rmtree(work, ignore_errors=True)
        try:
            os.rmdir(os.path.dirname(work))
        except OSError:
            pass
    return status


def main(argv=None):
    args = parse_arguments(argv)
    catch_stopping_signals()
    try:
        return run_job(args)
    except JobFailed as error:
        tell("itemsim: %s\n" % error)
        return FAILURE_STATUS
    except OSError as error:
        tell("itemsim: %s\n" % os_error_text(error))
        return FAILURE_STATUS
    except KeyboardInterrupt as interrupt:
        signum = getattr(interrupt, "signum", signal.SIGINT)
        if signum == signal.SIGINT:
            tell("itemsim: interrupted\n")
        else:
            tell("itemsim: interrupted by %s\n" % signal.Signals(signum).name)
        return 128 + signum
    except Exception as error:  # a fault of the driver's own: its trace goes to the log
        traceback.print_exc()
        text = " ".join(str(error).split())
        tell("itemsim: internal error: %s%s\n" %
             (type(error).__name__, ": " + text if text else ""))
        return FAILURE_STATUS


if __name__ == "__main__":
    sys.exit(main())
