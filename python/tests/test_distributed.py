"""The Dask driver on a real cluster: a scheduler and two workers with their nannies on
127.0.0.1. Every sharded run must equal a single run's standard output byte for byte and
its report apart from timestamps, whatever the shard count, and survive the faults a
cluster has: a worker killed mid-job, a native step that fails once. Failures that no
retry cures end the job with one line and leave no final output.
"""

import math
import os
import signal
import subprocess
import sys
import time

import pytest

from sharded_jobs import (ITEMSHARD, JOB_SECONDS, PYTHON, assert_failed_cleanly, assert_gone_soon,
                          assert_same_as_single_run, final_output, finish_job, job_work, masked,
                          record_sets, running_cluster, sharded_run, signals_ignored, single_run,
                          start_job, wait_started, worker_pids, write_inputs)

pytestmark = pytest.mark.skipif(ITEMSHARD is None, reason="itemshard is not built")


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


def test_the_command_line_is_checked(tmp_path):
    done = sharded_run(["pairweave", "1", "0.5", "--out", "/nonexistent/x", "in.txt"])
    assert done.returncode == 2 and b"--shards" in done.stderr
    done = sharded_run(["--help"])
    assert done.returncode == 0 and b"--scheduler" in done.stdout
    done = sharded_run(["cotally", "0", "0", "--shards", "2", "--dashboard", "127.0.0.1:0",
                        "--scheduler", "tcp://127.0.0.1:1", "--out", str(tmp_path), "in.txt"])
    assert done.returncode == 2 and b"--dashboard" in done.stderr


@pytest.mark.parametrize("program,counts,bound", [
    ("pairweave", ["--shards", "2000000"], b"at most 1048576 (2^20)"),
    ("pairweave", ["--shards", "1048577"], b"at most 1048576 (2^20)"),
    ("pairweave", ["--shards", "2", "--merges", "1048577"], b"at most 1048576 (2^20)"),
    ("cotally", ["--shards", "2", "--pass-tokens", str(2**40 + 1)],
     b"at most 1099511627776 (2^40)"),
])
def test_counts_past_itemshards_bound_are_refused_before_anything_is_made(records, tmp_path,
                                                                          program, counts, bound):
    _, inputs = records
    out_dir = tmp_path / "out"
    done = sharded_run([program, "1", "0", "--out", str(out_dir)] + counts + inputs,
                       timeout=30)
    assert done.returncode == 2
    assert bound in done.stderr.splitlines()[-1]
    assert not out_dir.exists()


def test_the_drivers_bound_is_itemshards_own(tmp_path):
    from itemsim import _core

    most = _core.SHARD_MOST_COUNT
    done = subprocess.run([ITEMSHARD, "plan", "--shards", str(most + 1), "-o",
                           str(tmp_path / "plan"), str(tmp_path / "counts")], capture_output=True)
    assert (done.returncode, done.stderr) == (
        2, b"itemshard: --shards %d: at most %d\n" % (most + 1, most))


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
