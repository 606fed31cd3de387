// The classes Client and EncryptedIndex. Both are declared before either gets its methods,
// so every signature names the Python classes.
#pragma once

#include <pybind11/pybind11.h>

#include "index/index.h"
#include "python/index_handle.h"

namespace zelvor::python {

using ClientClass = pybind11::class_<ClientHandle>;
using IndexClass = pybind11::class_<IndexHandle>;

void DefineClientMethods(ClientClass& client);
// Every EncryptedIndex method, in surface order; get, train, upsert, query_numpy and query
// come from their own files.
void DefineIndexMethods(IndexClass& index);
void DefineGet(IndexClass& index);
void DefineTrain(IndexClass& index);
void DefineUpsert(IndexClass& index);
void DefineQueryNumpy(IndexClass& index);
void DefineQuery(IndexClass& index);

}  // namespace zelvor::python
