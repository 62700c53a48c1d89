"""The output folder of a sharded job: locked for the job's life (DIR/_lock),
its work in DIR/_work/JOB, and the final files published into it all or
nothing."""

import errno
import fcntl
import os
import shutil
import socket
import time

from itemsim import _sharded_tasks as tasks
from itemsim._job import JobFailed, os_error_text

FINAL_PREFIX = "part-"
SUCCESS = "_SUCCESS"
REPORT = "_report"
WORK = "_work"
# Held (an advisory lock) by the one job writing into DIR, for the job's life.
LOCK = "_lock"


def make_out_dir(out_dir):
    if os.path.lexists(out_dir) and not os.path.isdir(out_dir):
        raise JobFailed("--out %s is not a directory" % out_dir)
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as error:
        raise JobFailed("cannot make the output directory: %s" % os_error_text(error))


def lock_out_dir(out_dir):
    """Takes DIR/_lock for this job and returns its descriptor; fails at once when another
    job holds it.

    An fcntl lock (which NFS carries too) goes with its process, so a killed driver
    blocks no rerun. The file is removed at the job's end: a job that opened it just
    before keeps no lock on the removed file, since it checks that the file it locked is
    the one the path names."""
    path = os.path.join(out_dir, LOCK)
    while True:
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as error:
            raise JobFailed("cannot lock the output directory: %s" % os_error_text(error))
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            holder = os.pread(fd, 256, 0).decode("utf-8", "replace").strip()
            os.close(fd)
            if error.errno not in (errno.EACCES, errno.EAGAIN):
                raise JobFailed("cannot lock the output directory: %s" % os_error_text(error))
            raise JobFailed("%s is in use by another job%s" %
                            (out_dir, " (%s)" % holder if holder else ""))
        try:
            locked_named_file = os.path.samestat(os.fstat(fd), os.stat(path))
        except FileNotFoundError:
            locked_named_file = False
        if locked_named_file:
            break
        os.close(fd)
    os.ftruncate(fd, 0)
    os.pwrite(fd, ("pid %d on %s\n" % (os.getpid(), socket.gethostname())).encode(), 0)
    return fd


def unlock_out_dir(out_dir, fd):
    try:
        os.unlink(os.path.join(out_dir, LOCK))
    except OSError:
        pass
    os.close(fd)


def final_names(out_dir):
    """The files of an earlier run's output in DIR, _SUCCESS first."""
    names = [n for n in os.listdir(out_dir)
             if n.startswith(FINAL_PREFIX) or n.startswith(REPORT) or n == SUCCESS]
    return sorted(names, key=lambda name: name != SUCCESS)


def prepare_out_dir(out_dir, overwrite):
    """Returns this job's own work folder, DIR/_work/JOB, made empty; refuses to mix with
    an earlier run's output and clears earlier jobs' work (the lock says their drivers are
    gone; a step of theirs still running on a cluster stops when its folder goes)."""
    final = final_names(out_dir)
    if final and not overwrite:
        raise JobFailed("%s holds the output of an earlier run (use --overwrite)" % out_dir)
    for name in final:  # _SUCCESS first: what is left never looks whole
        os.unlink(os.path.join(out_dir, name))
    shutil.rmtree(os.path.join(out_dir, WORK), ignore_errors=True)
    job = "%s-%s" % (time.strftime("%Y%m%d-%H%M%S", time.gmtime()), os.urandom(4).hex())
    work = os.path.join(out_dir, WORK, job)
    for sub in ("counts", "routed", "parts", "merged", tasks.TIMINGS_DIR):
        os.makedirs(os.path.join(work, sub))
    return work


def merged_path(work, r):
    """Where the merge of range r writes its lines (its counters go beside them)."""
    return os.path.join(work, "merged", "part-%d" % r)


def write_whole(path, data):
    """Writes path and takes it to disk: a full disk fails here, not in a later rename."""
    try:
        with open(path, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
    except OSError as error:
        raise OSError(error.errno, error.strerror, path)


def publish(out_dir, work, parts, report_text, success):
    """Moves the job's final files into DIR: every one of them, or none.

    The report and the _SUCCESS marker are written in the work folder first, where a full
    disk fails the job before anything is moved; then renames within one filesystem move
    the parts, the report and, last, the marker, and undo those done if one fails."""
    moves = [(merged_path(work, r), os.path.join(out_dir, "%s%05d" % (FINAL_PREFIX, r)))
             for r in range(parts)]
    staged = [(os.path.join(work, REPORT), report_text.encode())]
    if success:
        staged.append((os.path.join(work, SUCCESS), b""))
    moves += [(path, os.path.join(out_dir, os.path.basename(path))) for path, _ in staged]
    done = []
    try:
        for path, data in staged:
            write_whole(path, data)
        for source, target in moves:
            os.rename(source, target)
            done.append((source, target))
    except OSError as error:
        for source, target in reversed(done):
            try:
                os.rename(target, source)
            except OSError:
                pass
        raise JobFailed("publishing into %s failed, nothing was published: %s" %
                        (out_dir, os_error_text(error)))
