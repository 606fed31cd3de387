// Matrices of vectors from NumPy arrays and from Python rows.
#pragma once

#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "core/array2d.h"

namespace zelvor::python {

// A row-major copy of a float32 array, whatever its memory layout (Fortran order, strides).
// A 1-D array is one row when `allow_1d`; any other shape but 2-D throws std::runtime_error
// "Expected a 2D array" followed by " or a 1D array if allowed." or ".".
Array2D<float> NumpyToArray2D(const pybind11::array& array, bool allow_1d);

// One row of floats from `value`, which the caller calls `name` (such as "ids[2]"): a 1-D NumPy
// array of any numeric dtype (read in bulk) or any other sequence of numbers (element by
// element). Anything else throws std::invalid_argument naming it, or its first element that is
// no number.
std::vector<float> NamedFloatRow(pybind11::handle value, const std::string& name);

// One matrix row per row; the width is the first row's (0 without rows). A row of any other
// length throws std::invalid_argument "rows of unequal length".
Array2D<float> RowsToArray2D(const std::vector<std::vector<float>>& rows);

}  // namespace zelvor::python
