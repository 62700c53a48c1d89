"""The output folder of a job: one job at a time, an earlier run's output kept
unless overwritten, and the final files published all or nothing, a full
disk included."""

import errno
import os
import re
import shutil
import socket
import subprocess

import pytest

from sharded_jobs import (DRIVER, ITEMSHARD, JOB_SECONDS, assert_gone_soon,
                          assert_same_as_single_run, final_output, finish_job, job_work,
                          sharded_run, start_job, wait_started)

pytestmark = pytest.mark.skipif(ITEMSHARD is None, reason="itemshard is not built")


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
    from itemsim import _publish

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
    with pytest.raises(_publish.JobFailed, match="nothing was published: No space left"):
        _publish.publish(str(out_dir), str(work), 3, "report\n", True)
    monkeypatch.undo()
    assert len(moves) == 4 + 3  # and the three undone
    assert os.listdir(out_dir) == ["_work"]
    assert [(work / "merged" / ("part-%d" % r)).read_bytes() for r in range(3)] == [
        b"lines 0\n", b"lines 1\n", b"lines 2\n"]


def test_an_out_that_is_a_file_is_one_line(records, tmp_path):
    _, inputs = records
    out = tmp_path / "out"
    out.write_bytes(b"kept")
    done = sharded_run(["cotally", "0", "0", "--shards", "2", "--out", str(out)] + inputs)
    assert done.returncode == 1
    assert done.stderr.decode().splitlines() == ["itemsim: --out %s is not a directory" % out]
    assert out.read_bytes() == b"kept"
