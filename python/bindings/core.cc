// itemsim._core: the models of pairweave and cotally over numpy buffers.
// The Python side (itemsim/__init__.py) forms the records, a DataFrame's
// through recordkit's model (log_records); this side reads them in place,
// runs the very model libraries of the programs with the GIL released, and
// hands the lists back in arrays that own C++ memory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cotally/run.h"
#include "pairweave/run.h"
#include "python/bindings/csr_records.h"
#include "python/bindings/interrupts.h"
#include "python/bindings/log_records.h"
#include "python/bindings/mapped_array.h"
#include "python/bindings/owned_array.h"
#include "python/bindings/recommend.h"
#include "python/bindings/shard_defaults.h"
#include "python/bindings/sim_arrays.h"
#include "utils/concurrency/workers.h"
#include "utils/limit_error.h"

namespace py = pybind11;

namespace {

// ValueError unless `array` is one-dimensional and C-contiguous.
void check_vector(const py::array& array, const char* name) {
  if (array.ndim() != 1) throw std::invalid_argument(std::string(name) + " must be 1-D");
  // The models index these buffers as plain C arrays, so a stride would make them read the wrong
  // elements. A slice such as x[::2] of ten elements is 1-D and still refused here.
  if (!(array.flags() & py::array::c_style)) {
    throw std::invalid_argument(std::string(name) + " must be contiguous");
  }
}

// True for int64, false for int32; TypeError for any other dtype.
bool is_wide_index(const py::array& array, const char* name) {
  check_vector(array, name);
  // `is` compares descriptor objects, not just kind and width, so an int64 array in foreign byte
  // order is refused too. That matters because the buffer is later cast straight to native
  // integers.
  if (array.dtype().is(py::dtype::of<std::int64_t>())) return true;
  if (array.dtype().is(py::dtype::of<std::int32_t>())) return false;
  throw py::type_error(std::string(name) + " must be int32 or int64, not " +
                       std::string(py::str(array.dtype())));
}

bool is_double_score(const py::array& array) {
  check_vector(array, "data");
  if (array.dtype().is(py::dtype::of<double>())) return true;
  if (array.dtype().is(py::dtype::of<float>())) return false;
  throw py::type_error("scores must be float32 or float64, not " +
                       std::string(py::str(array.dtype())));
}

// The records' buffers as they are: no element is copied.
CsrInput make_csr_input(const py::array& indptr, const py::array& indices, const py::array& data,
                        const py::array& ids) {
  // Only shape, dtype and lengths are checked here, while the GIL is held; the values themselves
  // are left to check_csr_input, which the run functions call with the GIL released. The result
  // holds bare pointers, so the four arrays must outlive it.
  CsrInput input;
  input.indptr64 = is_wide_index(indptr, "indptr");
  input.indices64 = is_wide_index(indices, "indices");
  input.data64 = is_double_score(data);
  check_vector(ids, "item_ids");
  if (!ids.dtype().is(py::dtype::of<std::uint64_t>())) {
    throw py::type_error("item_ids must be uint64");
  }
  // Keeps the row count below from going to -1, which as a size_t would be enormous. A matrix
  // without rows still has one offset: [0] gives 0 rows, [0, 2, 5] gives 2.
  if (indptr.size() < 1) throw std::invalid_argument("indptr is empty");
  if (indices.size() != data.size()) {
    throw std::invalid_argument("indices and data differ in length");
  }
  input.indptr = indptr.data();
  input.indices = indices.data();
  input.data = data.data();
  input.ids = static_cast<const ItemId*>(ids.data());
  input.rows = static_cast<std::size_t>(indptr.size() - 1);
  input.entries = static_cast<std::size_t>(data.size());
  input.columns = static_cast<std::size_t>(ids.size());
  return input;
}

// The vectors' overload is beside it, in owned_array.h.
using ::owned_array;

// A numpy array over the elements of `values`, which it then owns.
template <typename T>
py::array owned_array(MappedArray<T>&& values) {
  auto* held = new MappedArray<T>(std::move(values));
  py::capsule owner(held, [](void* p) { delete static_cast<MappedArray<T>*>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
}

// `threads` as a count: None for the default, or an integer (a Python or
// numpy one, not a bool) from 1 to 1024.
int thread_count(const py::object& threads) {
  if (threads.is_none()) return worker_count();
  if (PyBool_Check(threads.ptr()) || PyIndex_Check(threads.ptr()) == 0) {
    throw py::type_error(std::string("threads must be an integer or None, not ") +
                         Py_TYPE(threads.ptr())->tp_name);
  }
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(threads.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow != 0 || n < 1 || n > 1024) {
    throw std::invalid_argument("threads must be from 1 to 1024, not " +
                                std::string(py::str(index)));
  }
  return static_cast<int>(n);
}

// Arrays converted to one contiguous dtype where they are not already.
template <typename T>
using Flat = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Flat's c_style flag makes the elements contiguous, so pointer and size describe them all. The
// span does not keep the array alive; the caller's reference must.
template <typename T>
std::span<const T> span_of(const Flat<T>& array) {
  return {array.data(), static_cast<std::size_t>(array.size())};
}

template <typename Index>
py::tuple arrays_tuple(SimArraysBuilder<Index>& arrays) {
  return py::make_tuple(owned_array(std::move(arrays.indptr)),
                        owned_array(std::move(arrays.indices)),
                        owned_array(std::move(arrays.data)));
}

// One model's run from the records' source into the rows' sink.
using ModelRun = std::function<void(const RecordSource& source, const RowSink& sink,
                                    const InterruptCheck& check)>;

// (indptr, indices, data) of the lists of `run` over the records of
// `input`: the rows go straight into the arrays as they come, so no whole
// set of lists is ever held beside them.
template <typename Index>
py::tuple model_arrays(const CsrInput& input, int threads, const ModelRun& run,
                       std::size_t pending_limit) {
  IdPlaces places;
  std::optional<SimArraysBuilder<Index>> arrays;
  run_interruptible([&](const InterruptCheck& check) {
    check_csr_input(input, check);
    places = make_id_places(input.ids, input.columns);
    check();
    arrays.emplace(
        make_sim_arrays_builder<Index>(places, input.ids, input.columns, threads, pending_limit));
    const RowSink sink{nullptr,
                       [&arrays](ItemId item, SimList& list) { add_sim_row(*arrays, item, list); }};
    run(csr_source(input, check), sink, check);
    finish_sim_arrays(*arrays);
  });
  return arrays_tuple(*arrays);
}

py::tuple lists_arrays(const CsrInput& input, int threads, const ModelRun& run,
                       std::size_t pending_limit = kPendingEntries) {
  if (may_need_wide_indices(input.columns)) {
    return model_arrays<std::int64_t>(input, threads, run, pending_limit);
  }
  return model_arrays<std::int32_t>(input, threads, run, pending_limit);
}

// pairweave's items-by-items lists. The parameters are rounded to float as
// the programs round theirs.
py::tuple run_pairweave(const CsrInput& input, double alpha, double threshold, int threads) {
  return lists_arrays(
      input, threads,
      [&](const RecordSource& source, const RowSink& sink, const InterruptCheck& check) {
        PairweaveRun run;
        run.alpha = static_cast<float>(alpha);
        run.threshold = static_cast<float>(threshold);
        run.threads = threads;
        run.interrupt_check = check;
        run_pairweave_model(run, source, sink);
      },
      // Its lists are all held before the first row comes: taking them costs
      // no memory, and writing them all at once keeps the threads busiest.
      SIZE_MAX);
}

py::tuple run_cotally(const CsrInput& input, double threshold1, double threshold2, int threads) {
  return lists_arrays(
      input, threads,
      [&](const RecordSource& source, const RowSink& sink, const InterruptCheck& check) {
        CotallyRun run;
        run.threshold1 = static_cast<float>(threshold1);
        run.threshold2 = static_cast<float>(threshold2);
        run.threads = threads;
        run.interrupt_check = check;
        run_cotally_model(run, source, sink);
      });
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The pairweave and cotally models over numpy buffers.";
  // pybind11 hands translators the exception by value.
  py::register_exception_translator(
      [](std::exception_ptr error) {  // NOLINT(performance-unnecessary-value-param)
        try {
          if (error) std::rethrow_exception(error);
        } catch (const LimitError& limit) {
          PyErr_SetString(PyExc_ValueError, limit.what());
        }
      });
  m.def(
      "pairweave",
      [](const py::array& indptr, const py::array& indices, const py::array& data,
         const py::array& ids, double alpha, double threshold, const py::object& threads) {
        return run_pairweave(make_csr_input(indptr, indices, data, ids), alpha, threshold,
                             thread_count(threads));
      },
      py::arg("indptr"), py::arg("indices"), py::arg("data"), py::arg("ids"), py::arg("alpha"),
      py::arg("threshold"), py::arg("threads") = py::none(),
      "pairweave's lists of the CSR records: (indptr, indices, data) by item place.");
  m.def(
      "cotally",
      [](const py::array& indptr, const py::array& indices, const py::array& data,
         const py::array& ids, double threshold1, double threshold2, const py::object& threads) {
        return run_cotally(make_csr_input(indptr, indices, data, ids), threshold1, threshold2,
                           thread_count(threads));
      },
      py::arg("indptr"), py::arg("indices"), py::arg("data"), py::arg("ids"), py::arg("threshold1"),
      py::arg("threshold2"), py::arg("threads") = py::none(),
      "cotally's lists of the CSR records: (indptr, indices, data) by item place.");
  m.def(
      "format_lines",
      [](const Flat<std::int64_t>& indptr, const Flat<std::int64_t>& indices,
         const Flat<float>& data, const Flat<std::uint64_t>& ids) {
        std::string text;
        {
          py::gil_scoped_release release;
          text = format_sim_lines(span_of(indptr), span_of(indices), span_of(data), ids.data(),
                                  static_cast<std::size_t>(ids.size()));
        }
        return py::bytes(text);
      },
      py::arg("indptr"), py::arg("indices"), py::arg("data"), py::arg("ids"),
      "The programs' output lines of CSR lists, rows in ascending id order.");
  m.def(
      "input_addresses",
      [](const py::array& indptr, const py::array& indices, const py::array& data,
         const py::array& ids) {
        const CsrInput input = make_csr_input(indptr, indices, data, ids);
        auto address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
        return py::make_tuple(address(input.indptr), address(input.indices), address(input.data),
                              address(input.ids));
      },
      "The buffer addresses the models read the records from (for the tests).");
  m.def(
      "recommend",
      [](const Flat<std::int64_t>& train_indptr, const Flat<std::int64_t>& train_indices,
         const Flat<std::int64_t>& lists_indptr, const Flat<std::int64_t>& lists_indices,
         const Flat<float>& scores, std::size_t k, const py::object& threads) {
        const int n = thread_count(threads);
        const std::size_t users = train_indptr.size() > 0 ? train_indptr.size() - 1 : 0;
        std::vector<std::int64_t> out(users * k);
        std::vector<double> out_scores(users * k);
        {
          py::gil_scoped_release release;
          recommend_top_k({span_of(train_indptr), span_of(train_indices)},
                          {span_of(lists_indptr), span_of(lists_indices)}, span_of(scores),
                          lists_indptr.size() > 0 ? lists_indptr.size() - 1 : 0, k, n, out.data(),
                          out_scores.data());
        }
        const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(users),
                                             static_cast<py::ssize_t>(k)};
        return py::make_tuple(owned_array(std::move(out)).reshape(shape),
                              owned_array(std::move(out_scores)).reshape(shape));
      },
      py::arg("train_indptr"), py::arg("train_indices"), py::arg("lists_indptr"),
      py::arg("lists_indices"), py::arg("scores"), py::arg("k"), py::arg("threads") = py::none(),
      "Each train user's best k candidates by item place (-1 where fewer) and their "
      "scores (0 where fewer).");
  m.def("worker_count", &worker_count, "The threads a call uses by default.");
  add_log_records(m);
  add_shard_defaults(m);
}
