#ifndef PYTHON_BINDINGS_OWNED_ARRAY_H_
#define PYTHON_BINDINGS_OWNED_ARRAY_H_

#include <pybind11/numpy.h>

#include <utility>
#include <vector>

// A one-dimensional numpy array over `values`, which it then owns: no copy
// of the elements is made, and they are freed with the array.
template <typename T>
pybind11::array owned_array(std::vector<T>&& values) {
  auto* held = new std::vector<T>(std::move(values));
  pybind11::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return pybind11::array_t<T>(static_cast<pybind11::ssize_t>(held->size()), held->data(), owner);
}

#endif  // PYTHON_BINDINGS_OWNED_ARRAY_H_
