// Lists of texts handed back to Python.
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace zelvor::python {

// A new list of str, same order; a text that is not UTF-8 raises UnicodeDecodeError.
inline pybind11::list ToPyStringList(const std::vector<std::string>& texts) {
  pybind11::list list(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) list[i] = pybind11::str(texts[i]);
  return list;
}

}  // namespace zelvor::python
