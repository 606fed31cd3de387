// Loading a sentence-embedding model from the optional sentence_transformers package.
//
// No model is cached: each call that embeds loads its model and drops it when done.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace zelvor::python {

// sentence_transformers.SentenceTransformer(name). Takes the GIL itself, so it may be called
// with or without it. Without the package: std::runtime_error with the install hint; when
// the model cannot be made: "Python Exception: <error>" on stderr and std::runtime_error
// "Failed to load embedding model: <error>".
pybind11::object LoadEmbeddingModel(const std::string& name);

}  // namespace zelvor::python
