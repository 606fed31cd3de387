#include "python/index_key.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "python/python_error.h"

namespace py = pybind11;

namespace zelvor::python {

namespace {

constexpr size_t kKeyBytes = 32;

void RequireElementCount(size_t count) {
  if (count != kKeyBytes) throw std::invalid_argument("index_key must be exactly 32 elements");
}

// Element i of the key as a byte; anything else throws pybind11::cast_error naming the element
// and its value (an integer) or type. Only integers count: the binding library's conversion
// takes any other number through int(), so a NumPy float32 1.7 or a Decimal 1.5 would become
// the byte 1, a key the caller never gave.
uint8_t KeyByte(const py::object& element, size_t i) {
  const auto refusal = [i](const std::string& shown) {
    return py::cast_error("index_key[" + std::to_string(i) + "] must be an integer from 0 to 255, not " + shown + ".");
  };
  const auto integer = py::reinterpret_steal<py::object>(PyNumber_Index(element.ptr()));
  if (!integer) {
    py::error_already_set error;
    if (StopsTheProgram(error)) throw error;
    throw refusal(PythonTypeName(element));
  }
  try {
    return py::cast<uint8_t>(integer);
  } catch (const py::cast_error&) {
  }
  throw refusal(std::string(py::str(integer)));
}

// Element i of the key from any indexable object.
template <typename GetElement>
std::array<uint8_t, kKeyBytes> KeyFromElements(GetElement get) {
  std::array<uint8_t, kKeyBytes> key{};
  for (size_t i = 0; i < kKeyBytes; ++i) key[i] = KeyByte(get(i), i);
  return key;
}

}  // namespace

std::array<uint8_t, 32> IndexKeyFromPython(py::handle key) {
  if (PyBytes_Check(key.ptr())) {
    std::string_view bytes = py::reinterpret_borrow<py::bytes>(key);
    if (bytes.size() != kKeyBytes) throw std::invalid_argument("index_key must be exactly 32 bytes");
    std::array<uint8_t, kKeyBytes> result{};
    std::memcpy(result.data(), bytes.data(), kKeyBytes);
    return result;
  }
  if (PyList_Check(key.ptr()) || PyTuple_Check(key.ptr())) {
    auto sequence = py::reinterpret_borrow<py::sequence>(key);
    RequireElementCount(sequence.size());
    return KeyFromElements([&](size_t i) { return sequence[i]; });
  }
  if (!py::hasattr(key, "__getitem__") || !py::hasattr(key, "__len__")) {
    throw std::invalid_argument("index_key must be bytes, list, tuple, or array-like object with 32 elements");
  }
  RequireElementCount(py::len(key));
  py::object get_item = key.attr("__getitem__");
  return KeyFromElements([&](size_t i) { return get_item(i); });
}

}  // namespace zelvor::python
