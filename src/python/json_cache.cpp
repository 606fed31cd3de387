#include "python/json_cache.h"

#include <stdexcept>
#include <string>

#include "python/python_error.h"

namespace py = pybind11;

namespace zelvor::python {

namespace {

// Heap cells, never destroyed by C++: a static py::object would be released after the
// interpreter is gone. Each is null while empty.
struct JsonCache {
  py::object* module = nullptr;
  py::object* dumps = nullptr;
  py::object* loads = nullptr;
};

JsonCache& Cache() {
  static JsonCache cache;
  return cache;
}

void ReleaseCell(py::object*& cell) {
  delete cell;
  cell = nullptr;
}

void ReleaseJsonCache() {
  JsonCache& cache = Cache();
  ReleaseCell(cache.loads);
  ReleaseCell(cache.dumps);
  ReleaseCell(cache.module);
}

// The cached function, or the same function from a fresh import once the cache is released.
py::object JsonFunction(py::object* cell, const char* name) {
  if (cell != nullptr) return *cell;
  try {
    return py::module_::import("json").attr(name);
  } catch (py::error_already_set& error) {
    throw std::runtime_error("The json module is no longer available: " + PythonErrorText(error));
  }
}

}  // namespace

void FillJsonCache() {
  JsonCache& cache = Cache();
  if (cache.module != nullptr) return;
  try {
    py::module_ json = py::module_::import("json");
    cache.module = new py::object(json);
    cache.dumps = new py::object(json.attr("dumps"));
    cache.loads = new py::object(json.attr("loads"));
    py::module_::import("atexit").attr("register")(py::cpp_function(&ReleaseJsonCache));
  } catch (py::error_already_set& error) {
    throw std::runtime_error("Failed to import json module: " + PythonErrorText(error));
  }
}

py::str JsonDumps(py::handle value) { return JsonFunction(Cache().dumps, "dumps")(value); }

py::object JsonLoads(std::string_view text) {
  return JsonFunction(Cache().loads, "loads")(py::str(text.data(), text.size()));
}

}  // namespace zelvor::python
