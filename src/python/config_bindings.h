// The configuration classes of the module: DBConfig, Logger, the IndexConfig family and
// GPUConfig, and the conversions of their values that other bindings return to Python.
#pragma once

#include <pybind11/pybind11.h>

#include "core/index_config.h"

namespace zelvor::python {

// Registers DBConfig, Logger, IndexConfig, IndexIVFPQ, IndexIVF, IndexIVFFlat, IndexIVFSQ
// and GPUConfig, in that order.
void RegisterConfigClasses(pybind11::module_& module);

// The seven-key dict of EncryptedIndex.index_config, keys in a fixed order.
pybind11::dict IndexConfigToDict(const IndexConfig& config);

}  // namespace zelvor::python
