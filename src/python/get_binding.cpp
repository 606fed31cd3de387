// EncryptedIndex.get: stored items as dicts.
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "python/client_bindings.h"
#include "python/json_cache.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace zelvor::python {

namespace {

constexpr const char* kGetDoc = R"(Fetches and decrypts items by identifier.

Args:
    ids: the identifiers.
    include: what to return of each item, any of "vector", "contents" and "metadata"
        (other names are ignored).

Returns:
    One dict per stored item, in the order of ids, always with "id", then the included
    fields: "vector" a list of floats, "contents" bytes, "metadata" a dict (empty when the
    item has none). After training, "vector" is the quantized vector decoded for IVFPQ and
    IVFSQ indexes and empty for a plain IVF index, which keeps no vectors. Identifiers
    that are not stored are left out, and so are items holding none of the fields asked for:
    include=["metadata"] leaves out the items stored without metadata, include=["contents"]
    those without contents.

Raises:
    ValueError, RuntimeError: the items cannot be read.

Example:
    >>> index.get(["doc-1"], include=["metadata"])
    [{'id': 'doc-1', 'metadata': {'lang': 'en'}}]
)";

// Field codes in the caller's order, one per recognised name.
std::vector<ItemFields> FieldCodes(const std::vector<std::string>& include) {
  // Unknown names add nothing and repeated ones add their code again: ["vector", "foo", "vector"]
  // gives Vector twice.
  std::vector<ItemFields> fields;
  for (const std::string& name : include) {
    if (name == "vector") fields.push_back(ItemFields::Vector);
    if (name == "metadata") fields.push_back(ItemFields::Metadata);
    if (name == "contents") fields.push_back(ItemFields::Contents);
  }
  return fields;
}

// Empty text means no metadata and is not valid JSON, so it must not reach the parser.
py::object MetadataDict(const std::string& text) { return text.empty() ? py::dict() : JsonLoads(text); }

// Keys follow the order of include after "id". A repeated name builds its value again and
// overwrites the same key, so the dict is unchanged by it.
py::dict ItemDict(const ItemResult& item, const std::vector<std::string>& include) {
  py::dict dict;
  dict["id"] = py::str(item.id);
  for (const std::string& name : include) {
    if (name == "vector") {
      // The list is created at full length with unset slots, so the loop has to fill every index
      // before the list is used.
      py::list vector(item.vector.size());
      for (size_t i = 0; i < item.vector.size(); ++i) vector[i] = py::float_(item.vector[i]);
      dict["vector"] = vector;
    } else if (name == "metadata") {
      dict["metadata"] = MetadataDict(item.metadata);
    } else if (name == "contents") {
      // The explicit length keeps NUL bytes inside the contents, which a plain character pointer
      // would end at.
      dict["contents"] = py::bytes(reinterpret_cast<const char*>(item.contents.data()), item.contents.size());
    }
  }
  return dict;
}

py::list Get(IndexHandle& handle, const std::vector<std::string>& ids, const std::vector<std::string>& include) {
  std::vector<ItemResult> items;
  {
    // The lock lives for this block only. The Python objects, including the parsed metadata, are
    // built from the copied results after it is released.
    auto lock = LockIndex(handle);
    items = handle.index->Get(ids, FieldCodes(include));
  }
  py::list result;
  for (const ItemResult& item : items) result.append(ItemDict(item, include));
  return result;
}

}  // namespace

// The BindingCall guard spans the whole of Get, so the interpreter's exit also waits for the JSON
// parsing that follows the locked read. The default include is converted to a Python list once,
// when the method is defined, which is why pybind11/stl.h is needed here.
void DefineGet(IndexClass& index) {
  index.def("get", &Get, "ids"_a, "include"_a = std::vector<std::string>{"vector", "contents", "metadata"},
            py::call_guard<BindingCall>(), kGetDoc);
}

}  // namespace zelvor::python
