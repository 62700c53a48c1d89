// itemsim._core: the models of pairweave and cotally over numpy buffers.
// The Python side (itemsim/__init__.py) forms the records, a DataFrame's
// through recordkit's model (log_records); this side reads them in place,
// runs the very model libraries of the programs with the GIL released, and
// hands the lists back in arrays that own C++ memory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "python/bindings/csr_records.h"
#include "python/bindings/interrupts.h"
#include "python/bindings/log_records.h"
#include "python/bindings/mapped_array.h"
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
  if (!(array.flags() & py::array::c_style)) {
    throw std::invalid_argument(std::string(name) + " must be contiguous");
  }
}

// True for int64, false for int32; TypeError for any other dtype.
bool is_wide_index(const py::array& array, const char* name) {
  check_vector(array, name);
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
  CsrInput input;
  input.indptr64 = is_wide_index(indptr, "indptr");
  input.indices64 = is_wide_index(indices, "indices");
  input.data64 = is_double_score(data);
  check_vector(ids, "item_ids");
  if (!ids.dtype().is(py::dtype::of<std::uint64_t>())) {
    throw py::type_error("item_ids must be uint64");
  }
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

// A numpy array over `values`, which it then owns.
template <typename T>
py::array owned_array(std::vector<T>&& values) {
  auto* held = new std::vector<T>(std::move(values));
  py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
}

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

template <typename T>
std::span<const T> span_of(const Flat<T>& array) {
  return {array.data(), static_cast<std::size_t>(array.size())};
}

template <typename Index>
py::tuple arrays_tuple(SimArrays<Index>& arrays) {
  return py::make_tuple(owned_array(std::move(arrays.indptr)),
                        owned_array(std::move(arrays.indices)),
                        owned_array(std::move(arrays.data)));
}

template <typename Index>
py::tuple arrays_tuple(InPlaceArrays<Index>& arrays) {
  return py::make_tuple(owned_array(std::move(arrays.indptr)),
                        owned_array(std::move(arrays.indices)),
                        owned_array(std::move(arrays.data)));
}

// (indptr, indices, data) of pairweave's items-by-items lists. The
// parameters are rounded to float as the programs round theirs.
py::tuple run_pairweave(const CsrInput& input, double alpha, double threshold, int threads) {
  SimArrays<std::int32_t> narrow;
  SimArrays<std::int64_t> wide;
  bool is_wide = false;
  run_interruptible([&](const InterruptCheck& check) {
    check_csr_input(input, check);
    SimMatrix matrix = pairweave_lists(input, static_cast<float>(alpha),
                                       static_cast<float>(threshold), threads, check);
    const IdPlaces places = make_id_places(input.ids, input.columns);
    check();
    is_wide = needs_wide_indices(matrix, input.columns);
    if (is_wide) {
      wide = to_sim_arrays<std::int64_t>(matrix, places, input.columns, threads);
    } else {
      narrow = to_sim_arrays<std::int32_t>(matrix, places, input.columns, threads);
    }
  });
  return is_wide ? arrays_tuple(wide) : arrays_tuple(narrow);
}

// cotally's rows go straight into the arrays as they are scored: no whole
// SimMatrix is ever held beside them. Where the ids ascend, the rows come
// in place order and are built where they stay; otherwise they are kept
// flat in blocks and then put in place order.
template <typename Index>
py::tuple cotally_arrays(const CsrInput& input, float threshold1, float threshold2, int threads) {
  IdPlaces places;
  std::optional<InPlaceArrays<Index>> in_place;
  SimArrays<Index> collected;
  run_interruptible([&](const InterruptCheck& check) {
    check_csr_input(input, check);
    places = make_id_places(input.ids, input.columns);
    if (ids_ascend(input.ids, input.columns)) {
      in_place.emplace(make_in_place_arrays<Index>(places, input.columns, threads));
      if (!in_place->indices.reserved() || !in_place->data.reserved()) in_place.reset();
    }
    if (in_place) {
      cotally_rows(
          input, threshold1, threshold2, threads,
          [&](ItemId item, SimList& list) { place_row(*in_place, item, list); }, check);
      finish_in_place(*in_place);
    } else {
      RowCollector<Index> collector{places, {}, {}, {}, {}};
      cotally_rows(
          input, threshold1, threshold2, threads,
          [&](ItemId item, SimList& list) { collect_row(collector, item, list); }, check);
      collected = collected_arrays(collector, input.columns);
    }
  });
  return in_place ? arrays_tuple(*in_place) : arrays_tuple(collected);
}

py::tuple run_cotally(const CsrInput& input, double threshold1, double threshold2, int threads) {
  const auto t1 = static_cast<float>(threshold1);
  const auto t2 = static_cast<float>(threshold2);
  if (may_need_wide_indices(input.columns)) {
    return cotally_arrays<std::int64_t>(input, t1, t2, threads);
  }
  return cotally_arrays<std::int32_t>(input, t1, t2, threads);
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
