"""Argument checks and list shortening shared by the package's modules."""

import numbers

import numpy as np


def check_count(value, name, *, optional=False):
    """`value` as an int >= 1: TypeError naming `name` for anything but a
    whole number (bools included), ValueError for one below 1. None passes
    when `optional`."""
    if value is None and optional:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError("%s must be a whole number, not %r" % (name, value))
    if value < 1:
        raise ValueError("%s must be 1 or more, not %d" % (name, value))
    return int(value)


def first_entries(matrix, top):
    """The CSR `matrix` with the first `top` stored entries of each row, in
    their stored order (best first for lists); `matrix` itself for None."""
    top = check_count(top, "top", optional=True)
    if top is None:
        return matrix
    import scipy.sparse as sp  # not with the module, which the sharded driver loads too
    lengths = np.diff(matrix.indptr)
    if (lengths <= top).all():
        return matrix
    starts = np.repeat(matrix.indptr[:-1], lengths)
    keep = np.arange(matrix.nnz) - starts < top
    indptr = np.zeros_like(matrix.indptr)
    np.cumsum(np.minimum(lengths, top), out=indptr[1:])
    # Built from its arrays, so that scipy keeps the order of the entries.
    return sp.csr_matrix((matrix.data[keep], matrix.indices[keep], indptr), shape=matrix.shape,
                         copy=False)
