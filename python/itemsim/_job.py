"""What the parts of the sharded driver share: the failure of a job, an OSError
in one line, and a file written whole or not at all."""

import os


class JobFailed(Exception):
    """The job cannot finish; the message is the one line the user sees."""


def os_error_text(error):
    """An OSError on one line: what went wrong, then the file."""
    names = [str(name) for name in (error.filename, error.filename2) if name is not None]
    return ": ".join([error.strerror or str(error)] + names)


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)
