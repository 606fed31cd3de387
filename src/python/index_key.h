// The 32-byte index key from the forms Python callers hand in.
#pragma once

#include <array>
#include <cstdint>

#include <pybind11/pybind11.h>

namespace zelvor::python {

// bytes of length 32; a list or tuple of 32 integers 0-255; or any object with __len__ 32 and
// __getitem__ giving such integers (bytearray, a NumPy array). A wrong length or form throws
// std::invalid_argument with the form's text; an element that is no byte throws
// pybind11::cast_error "index_key[i] must be an integer from 0 to 255, not <value or type>.";
// a Python error raised by __len__ or __getitem__ propagates.
std::array<uint8_t, 32> IndexKeyFromPython(pybind11::handle key);

}  // namespace zelvor::python
