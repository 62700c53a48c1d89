// itemshard's defaults and file names for the Dask driver, from the one
// header both read.
#ifndef PYTHON_BINDINGS_SHARD_DEFAULTS_H_
#define PYTHON_BINDINGS_SHARD_DEFAULTS_H_

#include <pybind11/pybind11.h>

// Adds SHARD_MOST_COUNT, SHARD_MOST_PASS_TOKENS, ROUTED_FILE_PREFIX,
// PART_FILE_PREFIX, COUNTERS_SUFFIX and default_merges to the module `m`.
void add_shard_defaults(pybind11::module_& m);

#endif  // PYTHON_BINDINGS_SHARD_DEFAULTS_H_
