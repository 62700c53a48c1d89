"""The tasks of a sharded run: each runs one step of the native `itemshard` program.

These functions run on Dask workers, so they live in an importable module (not in the
driver's __main__) and take plain values only. A task's child process dies with the
task: when the worker thread waiting on it ends, with its process (PR_SET_PDEATHSIG), on
a timeout, when the driver gives up on the job (the cancel marker in the job's work
directory), and when that directory is gone (a later job in the same output directory
cleared the work of one whose driver died).
"""

import ctypes
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PR_SET_PDEATHSIG = 1
CANCEL_MARKER = "_cancel"
HOOKS_DIR = "_hooks"
TIMINGS_DIR = "_timings"
# Test hooks, read by the driver from its environment and handed to every task:
# ITEMSIM_TEST_DELAY="compute=2,merge-0=1" makes a task's child sleep before its work (a
# kind or a task name, then seconds) and leaves a started-NAME marker with the pids;
# ITEMSIM_TEST_FAIL_ONCE="compute-1,route-0" kills the first attempt's child.
HOOK_VARIABLES = ("ITEMSIM_TEST_DELAY", "ITEMSIM_TEST_FAIL_ONCE")
POLL_SECONDS = 0.1
# The report's stderr is some 25 kB; the bound only keeps a runaway child's out of memory.
STDERR_KEEP_BYTES = 16 << 20

_libc = ctypes.CDLL(None, use_errno=True)
_prctl = _libc.prctl


class TaskFailed(Exception):
    """A step failed; the message names the task and what went wrong, on one line."""


def find_itemshard(bin_dir=None):
    """The itemshard program: in bin_dir, ITEMSIM_BIN_DIR, itemsim/bin, then PATH."""
    candidates = []
    for directory in (bin_dir, os.environ.get("ITEMSIM_BIN_DIR")):
        if directory:
            candidates.append(os.path.join(directory, "itemshard"))
    candidates.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "itemshard"))
    for path in candidates:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    found = shutil.which("itemshard")
    return os.path.abspath(found) if found else None


def _child_setup(parent_pid, memory_limit):
    """Returns the preexec function: die with the parent, and cap the address space."""

    def setup():
        # Two system calls and no imports: the worker's other threads may hold locks that
        # a forked child must not need.
        _prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent_pid:
            os._exit(1)
        if memory_limit:
            resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))

    return setup


def _parse_hooks(text):
    entries = {}
    for item in (text or "").split(","):
        name, _, value = item.strip().partition("=")
        if name:
            entries[name] = value
    return entries


def _hook_for(entries, name):
    """The entry for a task name ("compute-3") or its kind ("compute")."""
    if name in entries:
        return entries[name]
    kind = name.split("-")[0]
    return entries.get(kind)


# The slowed child sleeps, then becomes itemshard: one process, so that what stops a child
# (its task's end, a timeout, a cancelled job) stops the sleep too.
SLEEP_THEN_EXEC = (
    "import os, sys, time; time.sleep(float(sys.argv[1])); os.execv(sys.argv[2], sys.argv[2:])"
)


def _delay_of(hooks, name):
    delay = _hook_for(_parse_hooks(hooks.get("ITEMSIM_TEST_DELAY")), name)
    return None if delay is None else float(delay or 1)


def _mark_started(work_dir, name, child_pid):
    """Leaves HOOKS_DIR/started-NAME holding "WORKER_PID CHILD_PID" for the tests."""
    marker_dir = os.path.join(work_dir, HOOKS_DIR)
    os.makedirs(marker_dir, exist_ok=True)
    path = os.path.join(marker_dir, "started-" + name)
    with open(path + ".tmp", "w") as marker:
        marker.write("%d %d" % (os.getpid(), child_pid))
    os.replace(path + ".tmp", path)


def _fails_this_attempt(hooks, work_dir, name):
    """True on the first attempt of a task named in ITEMSIM_TEST_FAIL_ONCE."""
    if _hook_for(_parse_hooks(hooks.get("ITEMSIM_TEST_FAIL_ONCE")), name) is None:
        return False
    marker_dir = os.path.join(work_dir, HOOKS_DIR)
    os.makedirs(marker_dir, exist_ok=True)
    try:
        os.close(os.open(os.path.join(marker_dir, "failed-" + name), os.O_CREAT | os.O_EXCL))
    except FileExistsError:
        return False
    return True


# Dask's nanny sets this in its workers (to hand freed memory back to the system soon);
# in a native step it makes glibc trim and map anew on nearly every free, which doubled
# the plan step's time. A step gets the driver's own setting instead (by default none).
MALLOC_TRIM = "MALLOC_TRIM_THRESHOLD_"


def _child_environment(options):
    env = dict(os.environ)
    native_threads = options.get("native_threads")
    if native_threads:
        env["OMP_NUM_THREADS"] = str(native_threads)
    env.pop(MALLOC_TRIM, None)
    if options.get("malloc_trim") is not None:
        env[MALLOC_TRIM] = options["malloc_trim"]
    return env


def _reason(status, stderr_text):
    """The one-line reason of a failed child: its last stderr line, else its status."""
    lines = [line.strip() for line in stderr_text.splitlines() if line.strip()]
    if status < 0:
        name = signal.Signals(-status).name if -status in signal.Signals._value2member_map_ else ""
        text = "killed by signal %d%s" % (-status, " (%s)" % name if name else "")
        if -status == signal.SIGKILL:
            text += ", out of memory or stopped"
        return text
    if lines:
        reason = lines[-1]
        for prefix in ("itemshard: ", "itemshard:"):
            if reason.startswith(prefix):
                reason = reason[len(prefix):]
        return reason
    return "exit status %d" % status


def _record_timing(work_dir, name, started, ended):
    """Leaves TIMINGS_DIR/NAME holding "PID START END" (epoch seconds); a retry's replaces
    the failed attempt's."""
    path = os.path.join(work_dir, TIMINGS_DIR, name)  # the driver made the directory
    with open(path + ".tmp", "w") as record:
        record.write("%d %.6f %.6f" % (os.getpid(), started, ended))
    os.replace(path + ".tmp", path)


def read_timings(work_dir):
    """[(name, pid, start, end)] of every native step recorded in work_dir."""
    directory = os.path.join(work_dir, TIMINGS_DIR)
    rows = []
    for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
        if name.endswith(".tmp"):
            continue
        with open(os.path.join(directory, name)) as record:
            pid, started, ended = record.read().split()
        rows.append((name, int(pid), float(started), float(ended)))
    return rows


def run_native(label, name, argv, work_dir, options):
    """Runs one itemshard step; returns (status, stderr text) for status 0 or 255.

    Raises TaskFailed for any other end: a status, a signal, a timeout, a cancelled job.
    """
    hooks = options.get("hooks", {})
    program = argv[0]
    if not os.path.isfile(program):
        local = find_itemshard()
        if local is None:
            raise TaskFailed("%s failed: itemshard not found on %s" % (label, os.uname().nodename))
        argv = [local] + list(argv[1:])
    fail_now = _fails_this_attempt(hooks, work_dir, name)
    delay = _delay_of(hooks, name)
    if delay is not None:
        argv = [sys.executable, "-c", SLEEP_THEN_EXEC, str(delay)] + list(argv)
    timeout = options.get("timeout")
    cancel_path = os.path.join(work_dir, CANCEL_MARKER)
    wall_start = time.time()
    with tempfile.TemporaryFile() as stderr_file:
        child = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=stderr_file,
            env=_child_environment(options),
            preexec_fn=_child_setup(os.getpid(), options.get("memory_limit")),
            close_fds=True,
        )
        started = time.monotonic()
        if delay is not None:
            _mark_started(work_dir, name, child.pid)
        stopped = None
        if fail_now:
            child.kill()
        while True:
            try:
                status = child.wait(timeout=POLL_SECONDS)
                break
            except subprocess.TimeoutExpired:
                pass
            if os.path.exists(cancel_path) or not os.path.isdir(work_dir):
                stopped = "the job was cancelled"
            elif timeout and time.monotonic() - started > timeout:
                stopped = "timed out after %g s" % timeout
            if stopped:
                child.kill()
                child.wait()
                break
        stderr_file.seek(0)
        stderr_text = stderr_file.read(STDERR_KEEP_BYTES).decode("utf-8", "replace")
    if options.get("timings"):
        _record_timing(work_dir, name, wall_start, time.time())
    if stopped:
        raise TaskFailed("%s failed: %s" % (label, stopped))
    if status in (0, 255):
        return status, stderr_text
    raise TaskFailed("%s failed: %s" % (label, _reason(status, stderr_text)))


def _plan_is_empty(plan_result):
    return plan_result.get("status") == 255


def count_task(label, name, argv, work_dir, options):
    """Per-item counts of one input file; returns the counts file's path."""
    status, stderr_text = run_native(label, name, argv, work_dir, options)
    if status != 0:
        raise TaskFailed("%s failed: %s" % (label, _reason(status, stderr_text)))
    return argv[argv.index("-o") + 1]


def plan_task(label, name, argv, work_dir, options, *counts):
    """The plan; {"status": 255} when pairweave has under two items (the plan is written
    all the same, for the report)."""
    status, stderr_text = run_native(label, name, argv, work_dir, options)
    return {"status": status, "stderr": stderr_text}


def step_task(label, name, argv, work_dir, options, plan_result, *inputs):
    """A route, compute or merge step after the plan; skipped when the plan was empty."""
    if _plan_is_empty(plan_result):
        return None
    status, stderr_text = run_native(label, name, argv, work_dir, options)
    if status != 0:
        raise TaskFailed("%s failed: %s" % (label, _reason(status, stderr_text)))
    return name


def report_task(label, name, argv, work_dir, options, plan_result, *merged):
    """The statistics report: {"status": 0 or 255, "stderr": a single run's stderr}."""
    if _plan_is_empty(plan_result):
        argv = argv[:3]  # itemshard report PLAN: the lines a single run writes before 255
    status, stderr_text = run_native(label, name, argv, work_dir, options)
    return {"status": status, "stderr": stderr_text}
