"""The cluster a job runs on: the local one starts while the driver counts,
keeps to the loopback, the job's certificate and its own scratch, serves a
dashboard only where asked, and ends with a stopped job."""

import contextlib
import ctypes
import os
import platform
import signal
import socket
import time
import urllib.request

import pytest

from sharded_jobs import (ITEMSHARD, assert_failed_cleanly, assert_gone_soon,
                          assert_same_as_single_run, finish_job, job_work, masked, process_tree,
                          sharded_run, single_run, start_job, wait_started)

pytestmark = pytest.mark.skipif(ITEMSHARD is None, reason="itemshard is not built")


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
