"""Ctrl-C during a long call: KeyboardInterrupt soon, nothing left behind."""

import subprocess
import sys

import pytest

# Runs one long call in a process of its own and sends it SIGINT after
# DELAY seconds; prints how late the KeyboardInterrupt came, the bytes the
# allocator held at the signal and after, beyond those before the call,
# and the threads left beyond those before. Every user holds every item,
# so the work is long (tens of seconds whole) on a small input.
LONG_CALL = r"""
import ctypes, os, signal, sys, threading, time
import numpy as np
import scipy.sparse as sp
import itemsim

# A test run started with SIGINT ignored would pass that on.
signal.signal(signal.SIGINT, signal.default_int_handler)
model, threads, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
users, items = {"pairweave": (2000, 200), "cotally": (2000, 3000)}[model]
m = sp.csr_matrix((np.ones(users * items, np.float32),
                   np.tile(np.arange(items, dtype=np.int32), users),
                   np.arange(0, users * items + 1, items)), shape=(users, items))


class MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo


def held():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def tasks():
    return len(os.listdir("/proc/self/task"))


threads_before, held_before = tasks(), held()
at_signal = {}


def interrupt():
    at_signal["held"] = held()
    at_signal["time"] = time.monotonic()
    os.kill(os.getpid(), signal.SIGINT)


timer = threading.Timer(delay, interrupt)
timer.start()
try:
    getattr(itemsim, model)(m, threads=threads)
    print("finished")
except KeyboardInterrupt:
    late = time.monotonic() - at_signal["time"]
    timer.join()
    deadline = time.monotonic() + 2  # a joined thread may take a moment to go
    while tasks() > threads_before and time.monotonic() < deadline:
        time.sleep(0.01)
    print("interrupted", late, at_signal["held"] - held_before, held() - held_before,
          tasks() - threads_before)
"""

CASES = [  # model, threads, seconds before the signal
    ("pairweave", 1, 1.0),
    ("pairweave", 3, 1.0),
    ("cotally", 1, 0.5),   # the records accumulated in turn
    ("cotally", 2, 1.0),   # on a thread of their own
]


@pytest.mark.parametrize("model,threads,delay", CASES)
def test_an_interrupt_stops_a_long_call_at_once_leaving_nothing(model, threads, delay):
    try:
        done = subprocess.run([sys.executable, "-c", LONG_CALL, model, str(threads), str(delay)],
                              capture_output=True, text=True, timeout=60, check=False)
    except subprocess.TimeoutExpired:
        pytest.fail("the call went on after SIGINT")
    assert done.returncode == 0, done.stderr
    words = done.stdout.split()
    assert words[0] == "interrupted", done.stdout
    late, at_signal, after, threads_left = float(words[1]), int(words[2]), int(words[3]), \
        int(words[4])
    # Generous for a loaded machine: the whole call takes ten times as long.
    assert late < 5
    # The model's memory all given back: it held megabytes at the signal.
    assert at_signal > 4 << 20
    assert after < 1 << 20
    assert threads_left == 0
