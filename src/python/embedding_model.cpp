/*
 * Imports the package and builds the model in two separate try blocks, so a missing package and a
 * model that fails to load give different messages.
 */
#include "python/embedding_model.h"

#include <iostream>
#include <stdexcept>

#include "python/python_error.h"

namespace py = pybind11;

namespace zelvor::python {

py::object LoadEmbeddingModel(const std::string& name) {
  // Declared first so that it is destroyed last: the Python references held below must be released
  // while the GIL is held.
  py::gil_scoped_acquire gil;
  py::module_ package;
  try {
    package = py::module_::import("sentence_transformers");
  } catch (py::error_already_set& error) {
    if (StopsTheProgram(error)) throw;
    // The caught error has taken the Python error indicator with it.
    throw std::runtime_error(
        "To use automatic embedding functionality, please install the required dependency: pip install "
        "zelvordb-core[embeddings]");
  }
  try {
    return package.attr("SentenceTransformer")(py::str(name));
  } catch (py::error_already_set& error) {
    if (StopsTheProgram(error)) throw;
    const std::string text = PythonErrorText(error);
    std::cerr << "Python Exception: " << text << std::endl;
    throw std::runtime_error("Failed to load embedding model: " + text);
  }
}

}  // namespace zelvor::python
