#include "python/array_conversions.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <pybind11/stl.h>

#include "python/python_error.h"

namespace py = pybind11;

namespace zelvor::python {

namespace {

// A 1-D array read in bulk, anything else element by element; throws pybind11::cast_error.
std::vector<float> FloatRow(py::handle value) {
  if (py::isinstance<py::array>(value)) {
    auto array = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(value);
    if (array && array.ndim() == 1) return std::vector<float>(array.data(), array.data() + array.size());
  }
  return value.cast<std::vector<float>>();
}

}  // namespace

Array2D<float> NumpyToArray2D(const py::array& array, bool allow_1d) {
  // Any layout becomes a C-ordered float32 array; one that already is one is not copied.
  auto contiguous = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!contiguous) throw std::runtime_error("Buffer size mismatch or null pointer.");
  uint64_t rows = 0;
  uint64_t cols = 0;
  if (contiguous.ndim() == 1 && allow_1d) {
    rows = 1;
    cols = static_cast<uint64_t>(contiguous.shape(0));
  } else if (contiguous.ndim() == 2) {
    rows = static_cast<uint64_t>(contiguous.shape(0));
    cols = static_cast<uint64_t>(contiguous.shape(1));
  } else {
    throw std::runtime_error(std::string("Expected a 2D array") + (allow_1d ? " or a 1D array if allowed." : "."));
  }
  if (contiguous.data() == nullptr) throw std::runtime_error("Buffer size mismatch or null pointer.");
  Array2D<float> matrix(rows, cols);
  if (rows * cols > 0) std::memcpy(matrix.data, contiguous.data(), rows * cols * sizeof(float));
  return matrix;
}

std::vector<float> NamedFloatRow(py::handle value, const std::string& name) {
  // A 0-D array is one number, whose length the sequence conversions would fail to read.
  const bool one_number_array = py::isinstance<py::array>(value) && py::reinterpret_borrow<py::array>(value).ndim() == 0;
  if (!one_number_array) {
    try {
      return FloatRow(value);
    } catch (const py::cast_error&) {
    }
  }
  // Texts are sequences too, but never rows.
  if (!one_number_array && PySequence_Check(value.ptr()) != 0 && !PyUnicode_Check(value.ptr()) &&
      !PyBytes_Check(value.ptr())) {
    const auto elements = py::reinterpret_borrow<py::sequence>(value);
    for (size_t i = 0; i < elements.size(); ++i) {
      const py::object element = elements[i];
      try {
        (void)element.cast<float>();
      } catch (const py::cast_error&) {
        throw std::invalid_argument(name + "[" + std::to_string(i) + "] must be a number, not " +
                                    PythonTypeName(element) + ".");
      }
    }
  }
  throw std::invalid_argument(name + " must be a sequence of numbers, not " + PythonTypeName(value) + ".");
}

Array2D<float> RowsToArray2D(const std::vector<std::vector<float>>& rows) {
  const uint64_t width = rows.empty() ? 0 : rows.front().size();
  Array2D<float> matrix(rows.size(), width);
  for (size_t r = 0; r < rows.size(); ++r) {
    // A longer row cut to the width would store (or search for) another vector than given.
    if (rows[r].size() != width) throw std::invalid_argument("rows of unequal length");
    if (width > 0) std::memcpy(matrix.data + r * width, rows[r].data(), width * sizeof(float));
  }
  return matrix;
}

}  // namespace zelvor::python
