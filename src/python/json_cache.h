// The Python json functions the bindings turn metadata and filters with, cached per process.
//
// The module body fills the cache once per process and registers one atexit hook that
// empties it again, so no reference outlives the interpreter. A call that needs json after
// the hook has run (another exit hook, a finaliser) imports json afresh for that call and
// never touches the released references; when the import fails, it raises RuntimeError.
//
// Thread safety: every function here requires the GIL; the cache has no lock of its own.
#pragma once

#include <string_view>

#include <pybind11/pybind11.h>

namespace zelvor::python {

// Imports json and atexit and registers the release hook, unless an earlier import in this
// process did. Throws std::runtime_error "Failed to import json module: ..." on failure.
void FillJsonCache();

// json.dumps(value) with default settings, as a str.
pybind11::str JsonDumps(pybind11::handle value);

// json.loads(text); a text that is not JSON raises the json module's own error.
pybind11::object JsonLoads(std::string_view text);

}  // namespace zelvor::python
