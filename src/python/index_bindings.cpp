// EncryptedIndex: the readers, delete_index, delete, get_num_vectors and list_ids, and the order
// of every method.
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "python/client_bindings.h"
#include "python/config_bindings.h"
#include "python/config_names.h"
#include "python/string_list.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace zelvor::python {

namespace {

constexpr const char* kIndexConfigDoc = R"(Returns the index configuration as a dict with the keys, in this order:
"dimension", "metric", "index_type", "n_lists", "pq_dim" (0 unless IVFPQ), "pq_bits" (0 unless
IVFPQ) and "sq_bits" (0 unless IVFSQ).

Raises:
    RuntimeError: the index was deleted.
)";

constexpr const char* kDeleteIndexDoc = R"(Deletes the index and all its data. This cannot be undone.

Afterwards is_trained() returns False, index_name() returns "" and every other method of this
object raises the not-connected error.

Raises:
    RuntimeError: the index is not connected (already deleted), its name now holds an index
        made under another key (deleting nothing), or a store fails.

Example:
    >>> index.delete_index()
)";

constexpr const char* kDeleteDoc = R"(Removes all fields of the given items. This cannot be undone.

Args:
    ids: the identifiers of the items.

Raises:
    RuntimeError: the index is not connected or a store fails.

Example:
    >>> index.delete(["doc-1", "doc-2"])
)";

constexpr const char* kListIdsDoc = R"(Returns the identifiers of all items of the index.

Raises:
    ValueError: the index is not connected or a store fails.

Example:
    >>> ids = index.list_ids()
)";

// The lock is held until the index's Delete returns or throws. A std::runtime_error from it
// reaches Python as RuntimeError, unlike in ListIds.
void Delete(IndexHandle& handle, const std::vector<std::string>& ids) {
  auto lock = LockIndex(handle);
  handle.index->Delete(ids);
}

// Collects the identifiers under the lock and converts them afterwards, so the Python list is
// built without holding up other users of the index.
py::list ListIds(IndexHandle& handle) {
  std::vector<std::string> ids;
  try {
    // Declared inside the try block, so on a failure the lock is already released when the handler
    // runs.
    auto lock = LockIndex(handle);
    ids = handle.index->ListIDs();
  } catch (const std::runtime_error& error) {
    // Turns the RuntimeError that pybind11 would raise into ValueError, with the message kept.
    // Exceptions not derived from std::runtime_error pass through unchanged.
    throw py::value_error(error.what());
  }
  return ToPyStringList(ids);
}

// Runs `read` on the connected configuration under the index lock.
template <typename Read>
auto ReadConfig(IndexHandle& handle, Read read) {
  // Taken before ConnectedConfig runs, so the connection check and the read happen under one hold
  // of the lock. The result of `read` is computed before the lock is released, and the auto return
  // type drops references, so a reference returned by `read` would come out as a copy.
  auto lock = LockIndex(handle);
  return read(ConnectedConfig(handle));
}

}  // namespace

// Methods that need a live configuration go through ReadConfig, which raises once the index is
// deleted. is_trained and index_name ask the index directly, which is how they can still answer
// after delete_index. The three properties are read in Python without parentheses, while
// index_type and index_config are calls.
void DefineIndexMethods(IndexClass& index) {
  index
      .def(
          "is_trained",
          [](IndexHandle& handle) {
            auto lock = LockIndex(handle);
            return handle.index->IsTrained();
          },
          "Returns whether the index has been trained.")
      .def(
          "index_name",
          [](IndexHandle& handle) {
            auto lock = LockIndex(handle);
            // The Python string is made before the lock is released, so it holds its own copy of
            // the name.
            return py::str(handle.index->GetIndexName());
          },
          "Returns the name of the index (empty after delete_index).")
      .def(
          "index_type",
          [](IndexHandle& handle) {
            return ReadConfig(handle, [](const IndexConfig& config) { return IndexTypeName(config.index_type); });
          },
          "Returns the index type name: \"ivf\", \"ivfpq\", \"ivfflat\" or \"ivfsq\".")
      .def(
          "index_config", [](IndexHandle& handle) { return ReadConfig(handle, IndexConfigToDict); }, kIndexConfigDoc)
      .def_property_readonly(
          "n_lists",
          [](IndexHandle& handle) { return ReadConfig(handle, [](const IndexConfig& config) { return config.n_lists(); }); },
          "The number of inverted lists: 1 until training sets it.")
      .def_property_readonly(
          "dimension",
          [](IndexHandle& handle) { return ReadConfig(handle, [](const IndexConfig& config) { return config.dimension; }); },
          "The vector dimension (0 until the first upsert fixes it).")
      .def_property_readonly(
          "metric",
          [](IndexHandle& handle) {
            return ReadConfig(handle, [](const IndexConfig& config) { return MetricName(config.metric); });
          },
          "The distance metric: \"cosine\", \"euclidean\" or \"squared_euclidean\".")
      .def(
          "delete_index",
          [](IndexHandle& handle) {
            auto lock = LockIndex(handle);
            // Runs under the same lock as the readers above. The Python object and its handle
            // outlive the deletion, so later calls still reach handle.index.
            handle.index->DeleteIndex();
          },
          kDeleteIndexDoc);
  // These calls add methods to the same class object. Their place between the definitions sets the
  // method order: get, train and upsert come after delete_index, and delete falls between upsert
  // and query_numpy.
  DefineGet(index);
  DefineTrain(index);
  DefineUpsert(index);
  index.def("delete", &Delete, "ids"_a, kDeleteDoc);
  DefineQueryNumpy(index);
  DefineQuery(index);
  index
      .def(
          "get_num_vectors",
          [](IndexHandle& handle) {
            // Asks the index itself and not its configuration, so ReadConfig is not used and the
            // not-connected error has to come from GetNumVectors.
            auto lock = LockIndex(handle);
            return handle.index->GetNumVectors();
          },
          "Get the number of vectors stored in the index.")
      .def("list_ids", &ListIds, kListIdsDoc);
}

}  // namespace zelvor::python
