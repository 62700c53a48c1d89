"""Exact sharded runs of pairweave and cotally on a Dask cluster.

    /usr/bin/python3 -m itemsim.distributed pairweave ALPHA THRESHOLD --shards S --out DIR FILE...

Each step is a Dask task that runs the native `itemshard` program: count (per input
file, or per byte range of a large plain one), plan, route (likewise), compute (per
shard), merge (per item range) and report. The concatenated DIR/part-NNNNN files are a single run's standard output byte
for byte; DIR/_report and this command's standard error carry its statistics report.
"""

import argparse
import math
import os
import shutil
import sys
import time

from itemsim import _sharded_tasks as tasks

PROGRAMS = ("pairweave", "cotally")
FINAL_PREFIX = "part-"
SUCCESS = "_SUCCESS"
REPORT = "_report"
WORK = "_work"
USAGE_STATUS = 2
FAILURE_STATUS = 1
# pairweave with fewer than two items in the whole input, as a single run ends.
EMPTY_STATUS = 255
# A plain file is cut into ranges of no fewer bytes by default: a count or route task of
# less would cost more in starting and planning than it saves.
MIN_RANGE_BYTES = 8 << 20
GZIP_MAGIC = b"\x1f\x8b"
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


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


def build_parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m itemsim.distributed",
        description="Run pairweave or cotally as one job of Dask tasks over sharded items; "
        "the output equals a single run's byte for byte.",
        epilog="Inputs, DIR and itemshard must be at the same paths on every worker (a shared "
        "filesystem). Exit status: 0 done (DIR/part-* then DIR/_SUCCESS), 1 a task failed "
        "(one line on stderr naming it; no final files), 2 a bad command line, 255 pairweave "
        "with fewer than two items, like a single run. Parameters that begin with '-' "
        "(-inf) follow the options and '--': --shards 4 --out DIR -- cotally -inf 0 FILE.",
    )
    parser.add_argument("program", choices=PROGRAMS)
    parser.add_argument("p1", metavar="P1", help="pairweave: alpha; cotally: threshold1")
    parser.add_argument("p2", metavar="P2", help="pairweave: threshold; cotally: threshold2")
    parser.add_argument("files", metavar="FILE", nargs="+",
                        help="record files (plain, gzip or zstd), read in the order given")
    parser.add_argument("--shards", type=positive_int, required=True, metavar="S",
                        help="number of shards")
    parser.add_argument("--merges", type=positive_int, metavar="M",
                        help="number of merge ranges, so of output files (default: --shards)")
    parser.add_argument("--out", required=True, metavar="DIR", help="output directory")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running scheduler, e.g. tcp://host:8786 (default: start a local "
                        "cluster of worker processes)")
    parser.add_argument("--workers", type=positive_int, default=2, metavar="N",
                        help="local cluster: worker processes (default 2)")
    parser.add_argument("--threads-per-worker", type=positive_int, default=2, metavar="T",
                        help="local cluster: tasks each worker runs at once (default 2)")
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
    parser.add_argument("--pass-tokens", type=positive_int, metavar="N",
                        help="cotally: the most record tokens a shard's compute holds at once, "
                        "in passes over its records (default: its tokens over the shard count, "
                        "at least 2^20); larger is faster and takes more memory")
    parser.add_argument("--timings", metavar="FILE",
                        help="write each task's start and end (seconds from the job's start, "
                        "tab-separated) and the driver's own phases to FILE")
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


class JobFailed(Exception):
    """The job cannot finish; the message is the one line the user sees."""


def prepare_out_dir(out_dir, overwrite):
    """Creates DIR and an empty DIR/_work; refuses to mix with an earlier run's files."""
    os.makedirs(out_dir, exist_ok=True)
    final = [n for n in os.listdir(out_dir) if n.startswith(FINAL_PREFIX) or n in (SUCCESS, REPORT)]
    if final and not overwrite:
        raise JobFailed("%s holds the output of an earlier run (use --overwrite)" % out_dir)
    for name in final:
        os.unlink(os.path.join(out_dir, name))
    work = os.path.join(out_dir, WORK)
    shutil.rmtree(work, ignore_errors=True)
    for sub in ("counts", "routed", "parts", "merged"):
        os.makedirs(os.path.join(work, sub))
    return work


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


def job_steps(args, binary, work, slots):
    """The tasks of the job as (name, label, kind, argv, dependency names), in order."""
    shards, merges = args.shards, args.merges or args.shards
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
        routed = [os.path.join(work, "routed", "file-" + suffix, "shard-%d" % k)
                  for suffix, _, _, _ in inputs]
        passes = []
        if args.pass_tokens and args.program == "cotally":
            passes = ["--pass-tokens", str(args.pass_tokens)]
        steps.append(("compute-%d" % k, "compute of shard %d" % k, "step",
                      [binary, "compute", plan, str(k)] + passes + ["-o", parts] + routed,
                      ["route-" + suffix for suffix, _, _, _ in inputs]))
    for r in range(merges):
        out = os.path.join(work, "merged", "part-%d" % r)
        inputs = [os.path.join(work, "parts", "shard-%d" % k, "part-%d" % r) for k in range(shards)]
        steps.append(("merge-%d" % r, "merge of range %d" % r, "step",
                      [binary, "merge", plan, str(r), "-o", out] + inputs,
                      ["compute-%d" % k for k in range(shards)]))
    hists = [os.path.join(work, "merged", "part-%d.hist" % r) for r in range(merges)]
    steps.append(("report", "report", "report", [binary, "report", plan] + hists,
                  ["merge-%d" % r for r in range(merges)]))
    return steps


def worker_slots(client):
    """Every task slot's worker address, the workers taken in turn."""
    workers = client.scheduler_info().get("workers", {})
    threads = {address: info.get("nthreads", 1) for address, info in workers.items()}
    slots = []
    for turn in range(max(threads.values(), default=0)):
        slots += [address for address in sorted(threads) if threads[address] > turn]
    return slots


def submit_job(client, steps, work, options, retries):
    """Submits every step; returns {name: future} and {future key: label}."""
    functions = {"count": tasks.count_task, "plan": tasks.plan_task,
                 "step": tasks.step_task, "report": tasks.report_task}
    futures, labels = {}, {}
    # The routes need nothing but the plan, which Dask would keep them beside, one
    # worker's slots at a time: each is asked for on a slot of its own (any worker may
    # still take it).
    slots = worker_slots(client)
    routes = 0
    for name, label, kind, argv, needs in steps:
        inputs = [futures[need] for need in needs]
        if kind in ("step", "report"):
            inputs = [futures["plan"]] + inputs
        placement = {}
        if name.startswith("route-") and slots:
            placement = {"workers": [slots[routes % len(slots)]], "allow_other_workers": True}
            routes += 1
        key = "itemsim-%s-%s" % (name, os.urandom(6).hex())
        future = client.submit(functions[kind], label, name, argv, work, options, *inputs,
                               pure=False, retries=retries, key=key, **placement)
        futures[name] = future
        labels[future.key] = label
    return futures, labels


def failure_line(future, label):
    if future.status == "cancelled":
        return "%s failed: cancelled by the cluster (the scheduler restarted or was lost)" % label
    error = future.exception()
    if isinstance(error, tasks.TaskFailed):
        return str(error)
    text = " ".join(str(error).split()) or type(error).__name__
    return "%s failed: %s: %s" % (label, type(error).__name__, text)


def wait_for_job(futures, labels, show_progress):
    """Waits for every task; raises JobFailed on the first that fails for good."""
    from distributed import as_completed

    total, done = len(futures), 0
    try:
        for future in as_completed(list(futures.values())):
            if future.status != "finished":
                raise JobFailed(failure_line(future, labels[future.key]))
            done += 1
            if show_progress:
                sys.stderr.write("\rtasks %d of %d" % (done, total))
                sys.stderr.flush()
    finally:
        if show_progress and done:
            sys.stderr.write("\n")
            sys.stderr.flush()


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)


def publish(out_dir, work, merges, report_text):
    """Moves the merged files into place, then the report, then the _SUCCESS marker."""
    for r in range(merges):
        os.replace(os.path.join(work, "merged", "part-%d" % r),
                   os.path.join(out_dir, "%s%05d" % (FINAL_PREFIX, r)))
    write_atomically(os.path.join(out_dir, REPORT), report_text.encode())
    write_atomically(os.path.join(out_dir, SUCCESS), b"")


def default_native_threads(args):
    if args.native_threads:
        return args.native_threads
    if args.scheduler:
        return 1
    return max(1, len(os.sched_getaffinity(0)) // (args.workers * args.threads_per_worker))


def connect(args):
    """A client of the given scheduler, or of a local cluster of worker processes."""
    import logging

    from distributed import Client, LocalCluster

    # A client closed while the scheduler is slow to answer can leave a
    # timed-out future of its own that asyncio reports when it is collected,
    # after the job's one line; the job's outcome is that line and the status.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    if args.scheduler:
        return Client(args.scheduler, timeout=60), None
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads_per_worker,
                           processes=True, dashboard_address=None, silence_logs=logging.ERROR)
    return Client(cluster), cluster


def task_slots(client, cluster, args):
    """Tasks the cluster runs at once."""
    if cluster is not None:
        return args.workers * args.threads_per_worker
    return max(1, sum(client.nthreads().values()))


def write_timings(path, start, phases, work):
    """FILE of --timings: one line per task's native step and per phase of the driver:
    name, worker pid (0 for the driver), start, end, seconds from the job's start."""
    rows = [(name, 0, begin, end) for name, begin, end in phases]
    rows += tasks.read_timings(work)
    rows.sort(key=lambda row: (row[2], row[0]))
    with open(path, "w") as out:
        out.write("name\tpid\tstart\tend\n")
        for name, pid, begin, end in rows:
            out.write("%s\t%d\t%.3f\t%.3f\n" % (name, pid, begin - start, end - start))


def run_job(args):
    """Runs the whole job; returns the exit status."""
    start = time.time()
    phases = []

    def phase_ended(name, since):
        now = time.time()
        phases.append((name, since, now))
        return now

    binary = tasks.find_itemshard(args.bin_dir)
    if binary is None:
        raise JobFailed("itemshard not found (use --bin-dir or ITEMSIM_BIN_DIR)")
    args.files = [os.path.abspath(path) for path in args.files]
    out_dir = os.path.abspath(args.out)
    work = prepare_out_dir(out_dir, args.overwrite)
    options = {
        "hooks": {name: os.environ[name] for name in tasks.HOOK_VARIABLES if name in os.environ},
        "memory_limit": args.memory_limit,
        "timeout": args.task_timeout,
        "native_threads": default_native_threads(args),
        "timings": bool(args.timings),
        "malloc_trim": os.environ.get(tasks.MALLOC_TRIM),
    }
    show_progress = args.progress or sys.stderr.isatty()
    since = phase_ended("driver:prepare", start)
    client, cluster = connect(args)
    try:
        since = phase_ended("driver:connect", since)
        steps = job_steps(args, binary, work, task_slots(client, cluster, args))
        futures, labels = submit_job(client, steps, work, options, args.retries)
        since = phase_ended("driver:submit", since)
        try:
            wait_for_job(futures, labels, show_progress)
        except BaseException:
            # Running children watch this marker: they stop rather than finish for nothing.
            write_atomically(os.path.join(work, tasks.CANCEL_MARKER), b"")
            client.cancel(list(futures.values()))
            raise
        report = futures["report"].result()
        since = phase_ended("driver:wait", since)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    since = phase_ended("driver:close", since)
    sys.stderr.write(report["stderr"])
    sys.stderr.flush()
    if report["status"] == EMPTY_STATUS:
        return EMPTY_STATUS
    publish(out_dir, work, args.merges or args.shards, report["stderr"])
    phase_ended("driver:publish", since)
    if args.timings:
        write_timings(args.timings, start, phases, work)
    if not args.keep_work:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return run_job(args)
    except JobFailed as error:
        sys.stderr.write("itemsim: %s\n" % error)
        return FAILURE_STATUS
    except KeyboardInterrupt:
        sys.stderr.write("itemsim: interrupted\n")
        return 130


if __name__ == "__main__":
    sys.exit(main())
