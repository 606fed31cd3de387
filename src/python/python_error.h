// The text of a caught Python error, as it goes into the library's own messages.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace zelvor::python {

// "<type name>: <message>", without the traceback that error_already_set::what() appends.
// REQUIRES: the GIL is held.
inline std::string PythonErrorText(const pybind11::error_already_set& error) {
  std::string text = pybind11::str(error.type().attr("__name__"));
  const std::string message = pybind11::str(error.value());
  if (!message.empty()) text += ": " + message;
  return text;
}

// Whether `error` asks the program to stop (KeyboardInterrupt, SystemExit: no Exception) rather
// than reporting a failure. Such an error is rethrown as it is, never turned into the call's own
// ValueError or RuntimeError, which the caller may catch and go on. REQUIRES: the GIL is held.
inline bool StopsTheProgram(const pybind11::error_already_set& error) { return !error.matches(PyExc_Exception); }

// The name of `value`'s type, such as "NoneType". REQUIRES: the GIL is held.
inline std::string PythonTypeName(pybind11::handle value) { return Py_TYPE(value.ptr())->tp_name; }

}  // namespace zelvor::python
