"""Where the tests find the built programs: ITEMSIM_BIN_DIR, else this tree's
build/ (where `make build` and the package's own build both put them)."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def bin_dir():
    return os.environ.get("ITEMSIM_BIN_DIR") or os.path.join(ROOT, "build")


def program_path(name):
    """The path of the built program `name`, or None when it is not built there."""
    path = os.path.join(bin_dir(), name)
    return path if os.access(path, os.X_OK) else None
