#include "python/bindings/log_records.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/bindings/owned_array.h"
#include "recordkit/dictionary.h"
#include "recordkit/name_text.h"
#include "recordkit/tool_error.h"

namespace py = pybind11;

namespace {

// Texts one after another, as recordkit keeps its names.
struct Texts {
  std::string text;
  std::vector<std::size_t> ends;  // text k is text[ends[k - 1], ends[k])
};

std::string_view text_at(const Texts& texts, std::size_t k) {
  const std::size_t begin = k == 0 ? 0 : texts.ends[k - 1];
  return std::string_view(texts.text).substr(begin, texts.ends[k] - begin);
}

// The name text of each value of a column, as a CSV log holds it: an int64
// or uint64 in decimal, written when asked for, so that no column's texts
// are held whole; any object as the UTF-8 of its str(), seen where Python
// keeps it.
struct NameColumn {
  const std::int64_t* signed_values = nullptr;
  const std::uint64_t* unsigned_values = nullptr;
  std::vector<std::string_view> texts;  // of objects
  std::vector<py::object> held;         // what texts sees that the column does not hold
  std::size_t size = 0;
};

// Room for the longest decimal of a 64-bit integer.
using Digits = std::array<char, 24>;

std::string_view text_of(const NameColumn& column, std::size_t k, Digits& digits) {
  if (column.signed_values == nullptr && column.unsigned_values == nullptr) {
    return column.texts[k];
  }
  const auto [end, error] =
      column.signed_values != nullptr
          ? std::to_chars(digits.data(), digits.data() + digits.size(), column.signed_values[k])
          : std::to_chars(digits.data(), digits.data() + digits.size(), column.unsigned_values[k]);
  return {digits.data(), static_cast<std::size_t>(end - digits.data())};
}

// The UTF-8 bytes of str(value), lone surrogates handled by `errors` (a
// codec's error handler: "strict" refuses them).
std::string_view object_text(NameColumn& column, PyObject* value, const char* errors) {
  if (PyUnicode_Check(value) == 0) {
    column.held.push_back(py::str(py::handle(value)));
    value = column.held.back().ptr();
  }
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(value, &size);
  if (bytes == nullptr) {
    if (std::string_view(errors) == "strict") throw py::error_already_set();
    PyErr_Clear();
    auto encoded =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(value, "utf-8", errors));
    if (!encoded) throw py::error_already_set();
    bytes = PyBytes_AS_STRING(encoded.ptr());
    size = PyBytes_GET_SIZE(encoded.ptr());
    column.held.push_back(std::move(encoded));
  }
  return {bytes, static_cast<std::size_t>(size)};
}

// The column of `values` (a 1-D contiguous array of int64, uint64 or
// objects), which must outlive it. Destroyed with the GIL held.
NameColumn name_column(const py::array& values, const char* what, const char* errors) {
  if (values.ndim() != 1 || !(values.flags() & py::array::c_style)) {
    throw std::invalid_argument(std::string(what) + " must be one contiguous dimension");
  }
  NameColumn column;
  column.size = static_cast<std::size_t>(values.size());
  if (values.dtype().is(py::dtype::of<std::int64_t>())) {
    column.signed_values = static_cast<const std::int64_t*>(values.data());
  } else if (values.dtype().is(py::dtype::of<std::uint64_t>())) {
    column.unsigned_values = static_cast<const std::uint64_t*>(values.data());
  } else if (values.dtype().kind() == 'O') {
    const auto* objects = static_cast<PyObject* const*>(values.data());
    column.texts.reserve(column.size);
    for (std::size_t k = 0; k < column.size; ++k) {
      column.texts.push_back(object_text(column, objects[k], errors));
    }
  } else {
    throw py::type_error(std::string(what) + " must be int64, uint64 or objects, not " +
                         std::string(py::str(values.dtype())));
  }
  return column;
}

Texts all_texts(const NameColumn& column) {
  Texts texts;
  texts.ends.reserve(column.size);
  Digits digits{};
  for (std::size_t k = 0; k < column.size; ++k) {
    texts.text += text_of(column, k, digits);
    texts.ends.push_back(texts.text.size());
  }
  return texts;
}

// The places of `names` in the order recordkit records gives its users:
// the byte order of the escaped names (sort -s under LC_ALL=C), ties in
// place order.
std::vector<std::int64_t> escaped_order(const Texts& names) {
  Texts escaped;
  escaped.text.reserve(names.text.size());
  escaped.ends.reserve(names.ends.size());
  for (std::size_t k = 0; k < names.ends.size(); ++k) {
    append_escaped(escaped.text, text_at(names, k));
    escaped.ends.push_back(escaped.text.size());
  }
  std::vector<std::int64_t> order(names.ends.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::int64_t>(k);
  // string_view compares as unsigned bytes, as sort does in the C locale.
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return text_at(escaped, static_cast<std::size_t>(a)) <
           text_at(escaped, static_cast<std::size_t>(b));
  });
  return order;
}

// The records of a log's rows as recordkit records forms them, in CSR
// form: (indptr by user, each entry's item place, each entry's row, each
// item's first row). Items are numbered in order of first sight by the
// dictionary's own numbering; users come in escaped_order, each one's
// rows in row order.
py::tuple frame_records(const py::array& users, const py::array& items) {
  if (users.size() != items.size()) {
    throw std::invalid_argument("the user and item columns differ in length");
  }
  // Users' texts must be UTF-8 to be ordered; items' texts only tell items
  // apart, which surrogatepass does for every str.
  const NameColumn user_column = name_column(users, "the user column", "strict");
  const NameColumn item_column = name_column(items, "the item column", "surrogatepass");
  const std::size_t rows = user_column.size;
  std::vector<std::int64_t> indptr(1, 0), indices(rows), order(rows), first_rows;
  {
    py::gil_scoped_release release;
    Digits digits{};
    ItemNumbering item_numbering;
    std::vector<std::int64_t> item_of(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      bool added = false;
      const std::string_view item = text_of(item_column, r, digits);
      item_of[r] = static_cast<std::int64_t>(number_item(item_numbering, item, added)) - 1;
      if (added) first_rows.push_back(static_cast<std::int64_t>(r));
    }
    // The users numbered as the items are, to group their rows.
    ItemNumbering user_numbering;
    Texts names;
    std::vector<std::size_t> user_of(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      bool added = false;
      const std::string_view name = text_of(user_column, r, digits);
      user_of[r] = number_item(user_numbering, name, added) - 1;
      if (added) {
        names.text += name;
        names.ends.push_back(names.text.size());
      }
    }
    const std::vector<std::int64_t> by_name = escaped_order(names);
    std::vector<std::size_t> rank(by_name.size());
    for (std::size_t k = 0; k < by_name.size(); ++k) {
      rank[static_cast<std::size_t>(by_name[k])] = k;
    }
    indptr.assign(by_name.size() + 1, 0);
    for (std::size_t r = 0; r < rows; ++r) ++indptr[rank[user_of[r]] + 1];
    for (std::size_t k = 1; k < indptr.size(); ++k) indptr[k] += indptr[k - 1];
    std::vector<std::int64_t> next(indptr.begin(), indptr.end() - 1);
    for (std::size_t r = 0; r < rows; ++r) {
      const auto at = static_cast<std::size_t>(next[rank[user_of[r]]]++);
      order[at] = static_cast<std::int64_t>(r);
      indices[at] = item_of[r];
    }
  }
  return py::make_tuple(owned_array(std::move(indptr)), owned_array(std::move(indices)),
                        owned_array(std::move(order)), owned_array(std::move(first_rows)));
}

py::str decoded_name(std::string_view name) {
  auto text = py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape"));
  if (!text) throw py::error_already_set();
  return text;
}

// "escaped user<TAB>place" lines, one per row, for a sort that groups them
// as recordkit records groups a log's rows.
py::bytes sort_lines(
    const py::array& users,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& places) {
  const NameColumn column = name_column(users, "the users", "surrogateescape");
  if (places.size() != static_cast<py::ssize_t>(column.size)) {
    throw std::invalid_argument("users and places differ in length");
  }
  std::string lines;
  Digits digits{};
  for (std::size_t k = 0; k < column.size; ++k) {
    append_escaped(lines, text_of(column, k, digits));
    lines += '\t';
    const auto [end, error] =
        std::to_chars(digits.data(), digits.data() + digits.size(), places.data()[k]);
    lines.append(digits.data(), end);
    lines += '\n';
  }
  return py::bytes(lines);
}

// The names that sort_lines escaped, as str.
py::list unescape_names(const py::list& escaped) {
  py::list names;
  std::string name;
  for (const py::handle item : escaped) {
    const auto text = item.cast<std::string_view>();
    if (!unescape(text, name)) {
      throw py::value_error("a user's name: not an id, a tab and a name");
    }
    names.append(decoded_name(name));
  }
  return names;
}

// (ids ascending as uint64, names as str) of the dictionary at `path`.
py::tuple read_dictionary(const std::string& path) {
  ItemNames names;
  try {
    py::gil_scoped_release release;
    names = read_item_names(path);
  } catch (const ToolError& error) {
    throw py::value_error(error.what());
  }
  py::list texts;
  for (std::size_t k = 0; k < names.ids.size(); ++k) {
    const std::size_t begin = k == 0 ? 0 : names.ends[k - 1];
    texts.append(decoded_name(std::string_view(names.text).substr(begin, names.ends[k] - begin)));
  }
  return py::make_tuple(owned_array(std::move(names.ids)), texts);
}

}  // namespace

void add_log_records(py::module_& m) {
  m.def("frame_records", &frame_records, py::arg("users"), py::arg("items"),
        "A log's rows as recordkit records forms its records: (indptr by user, each entry's "
        "item place, each entry's row, each item's first row).");
  m.def(
      "name_order",
      [](const py::array& names) {
        return owned_array(
            escaped_order(all_texts(name_column(names, "the names", "surrogateescape"))));
      },
      py::arg("names"), "The places of the names in the order recordkit records gives users.");
  m.def("sort_lines", &sort_lines, py::arg("users"), py::arg("places"),
        "'escaped user<TAB>place' lines of the rows, as recordkit sorts a log's rows.");
  m.def("unescape_names", &unescape_names, py::arg("escaped"),
        "The names of escaped names (bytes), as str.");
  m.def("read_dictionary", &read_dictionary, py::arg("path"),
        "(ids ascending, names) of recordkit's dictionary file; ValueError for a bad line.");
}
