/*
 * Sets constants from the shard header as attributes of a Python module and binds default_merges
 * there, so that Python code reads the same values as C++.
 */
#include "python/bindings/shard_defaults.h"

#include "shard/defaults.h"

namespace py = pybind11;

void add_shard_defaults(py::module_& m) {
  m.attr("SHARD_MOST_COUNT") = kMostCount;
  m.attr("SHARD_MOST_PASS_TOKENS") = kMostPassTokens;
  m.attr("ROUTED_FILE_PREFIX") = kRoutedFilePrefix;
  m.attr("PART_FILE_PREFIX") = kPartFilePrefix;
  m.attr("COUNTERS_SUFFIX") = kCountersSuffix;
  m.def("default_merges", &default_merges, py::arg("shards"),
        "The merge ranges itemshard plan gives `shards` shards when --merges is not given.");
}
