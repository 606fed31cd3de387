#include "python/index_key.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace py = pybind11;

namespace zelvor::python {

namespace {

constexpr size_t kKeyBytes = 32;

void RequireElementCount(size_t count) {
  if (count != kKeyBytes) throw std::invalid_argument("index_key must be exactly 32 elements");
}

// Element i of the key from any indexable object.
template <typename GetElement>
std::array<uint8_t, kKeyBytes> KeyFromElements(GetElement get) {
  std::array<uint8_t, kKeyBytes> key{};
  for (size_t i = 0; i < kKeyBytes; ++i) key[i] = py::cast<uint8_t>(get(i));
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
