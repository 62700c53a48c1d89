// recordkit's model as the package's functions use it: a log's rows formed
// into records, users ordered by their names, and the item dictionary read
// back, so that the package and `recordkit records | program | recordkit
// names` share one definition of each.
#ifndef PYTHON_BINDINGS_LOG_RECORDS_H_
#define PYTHON_BINDINGS_LOG_RECORDS_H_

#include <pybind11/pybind11.h>

// Adds frame_records, name_order, sort_lines, unescape_names and
// read_dictionary to the module `m`.
void add_log_records(pybind11::module_& m);

#endif  // PYTHON_BINDINGS_LOG_RECORDS_H_
