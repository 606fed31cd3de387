/*
 * Binds the constructor and methods of the Python client class. The index calls convert their
 * Python arguments first, then lock the client's store_mutex and call into ClientHandle while
 * holding it. A created or loaded index goes back to Python in an IndexHandle that also holds the
 * Python client object. Creating and listing turn C++ argument and runtime errors into ValueError,
 * while loading lets them reach pybind11's own translation, so the same mistake can surface as a
 * different Python exception.
 */
#include "python/client_bindings.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "python/config_names.h"
#include "python/embedding_model.h"
#include "python/index_key.h"
#include "python/python_error.h"
#include "python/string_list.h"
#include "python/working_directory.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace zelvor::python {

namespace {

// Shown to Python users as the constructor's help. The limit of 1024 is written out by hand here,
// so it has to change together with kMaxCpuThreads.
constexpr const char* kClientDoc = R"(Opens the stores of a database.

Args:
    api_key: the account key.
    index_location: where the index, vectors, metadata and identifier stores live.
    config_location: where the configuration store lives.
    items_location: where the contents store lives.
    cpu_threads: number of CPU threads for the process's parallel work, at most 1024: one
        count holds for every client of the process, and building this client, or creating
        or loading one of its indexes, sets it; 0 (or None, or a negative number) leaves it
        as it is (OpenMP's default until a client sets one).
    gpu_config: the operations to run on a GPU; none by default. The library has no GPU
        code: an operation set to run on one fails, saying that CUDA support is required.

Raises:
    TypeError: an argument of the wrong type.
    ValueError: cpu_threads above 1024.
    ValueError, RuntimeError: a store cannot be created or opened.

Example:
    >>> index_location = DBConfig("rocksdb", connection_string="/tmp/db")
    >>> config_location = DBConfig("rocksdb", connection_string="/tmp/db")
    >>> items_location = DBConfig("rocksdb", connection_string="/tmp/db")
    >>> client = Client("api-key", index_location, config_location, items_location)
)";

constexpr const char* kListIndexesDoc = R"(Returns the names of the indexes reachable through the client.

Raises:
    ValueError: the configuration location cannot be listed.

Example:
    >>> for name in client.list_indexes():
    ...     print(name)
)";

constexpr const char* kCreateIndexDoc = R"(Creates a new encrypted index.

Args:
    index_name: a name no index at the configuration location has yet: 1 to 255 bytes of
        UTF-8 text without NUL characters.
    index_key: the 32-byte key, not all zero: bytes, or a list, tuple or array-like object of
        32 integers.
    index_config: optional configuration; an IndexIVFSQ with 16 bits when not given.
    embedding_model: optional sentence-transformers model name; contents given without a
        vector are then embedded with it, and the dimension is the model's.
    metric: optional "cosine", "euclidean" or "squared_euclidean", overriding the
        configuration's metric (euclidean by default).
    logger: optional Logger.instance() to log through.

Returns:
    The new EncryptedIndex.

Raises:
    ValueError: a name taken or invalid, a key of the wrong form or length or all zero, an
        invalid configuration, metric, embedding model or logger.

Examples:
    >>> import secrets
    >>> key = secrets.token_bytes(32)  # keep it: the index cannot be opened without it
    >>> index = client.create_index("docs", key, IndexIVFFlat(128), metric="cosine")
    >>> index = client.create_index("docs2", key, metric="cosine")
    >>> index = client.create_index("docs3", key)
)";

// LoadIndex translates no exceptions, which is why a wrong logger is listed under RuntimeError
// here but under ValueError in kCreateIndexDoc.
constexpr const char* kLoadIndexDoc = R"(Opens an existing encrypted index.

Args:
    index_name: the name of the index.
    index_key: the 32-byte key it was created with (same forms as create_index).
    logger: optional Logger.instance() to log through.

Returns:
    The EncryptedIndex.

Raises:
    ValueError: a key of the wrong form or length, or a memory location (memory indexes
        cannot be reopened).
    RuntimeError: a key element that is no integer from 0 to 255, a logger that is no Logger,
        or the index cannot be read.

Example:
    >>> index = client.load_index("docs", key)
)";

// More threads than machines have cores yet, and far below the counts at which OpenMP cannot
// start a team (it overflows the caller's stack or ends the process).
constexpr int32_t kMaxCpuThreads = 1024;

// The binding library's own refusal would name the C++ type as '?'. pybind11::cast_error is a
// runtime error, as a failed conversion of the argument would be.
Logger* LoggerFromPython(const py::object& logger) {
  // None becomes a null pointer, which is how the calls below tell the client that no logger was
  // given.
  if (logger.is_none()) return nullptr;
  if (!py::isinstance<Logger>(logger)) {
    throw py::cast_error("logger must be Logger.instance() or None, not " + PythonTypeName(logger) + ".");
  }
  return logger.cast<Logger*>();
}

// The embedding dimension `reported` by the model `model_name`, as a 32-bit integer; else a
// pybind11::cast_error that names the model and the value.
int32_t ReportedDimension(const py::object& reported, const std::string& model_name) {
  // A value such as 3000000000 does not fit 32 bits and fails the cast. The empty handler lets
  // control fall through to the throw below, whose message shows the value as Python prints it.
  try {
    return reported.cast<int32_t>();
  } catch (const py::cast_error&) {
  }
  throw py::cast_error("The embedding dimension of model " + model_name +
                       " is no 32-bit integer: " + std::string(py::repr(reported)) + ".");
}

// The configuration `base` asks for, with the embedding model's name and dimension.
std::unique_ptr<IndexConfig> ConfigForModel(const IndexConfig& base, const std::string& model_name) {
  // The model is loaded here only to be asked for its dimension, which replaces whatever dimension
  // the base configuration had.
  py::object model = LoadEmbeddingModel(model_name);
  py::object reported = model.attr("get_sentence_embedding_dimension")();
  if (reported.is_none()) {
    throw std::runtime_error("Unable to determine embedding dimension for model: " + model_name);
  }
  const auto dimension = static_cast<size_t>(ReportedDimension(reported, model_name));
  std::unique_ptr<IndexConfig> config;
  // The concrete type decides which settings are carried over, and a new object is built so that
  // the caller's configuration stays unchanged. An IndexIVFSQ with sq_bits_ 8 and a model of
  // dimension 384 becomes IndexIVFSQ(384, 8). A new configuration type needs its own branch here,
  // or it ends in the throw below.
  if (const auto* pq = dynamic_cast<const IndexIVFPQ*>(&base)) {
    config = std::make_unique<IndexIVFPQ>(dimension, pq->pq_dim_, pq->pq_bits_);
  } else if (const auto* sq = dynamic_cast<const IndexIVFSQ*>(&base)) {
    config = std::make_unique<IndexIVFSQ>(dimension, sq->sq_bits_);
  } else if (dynamic_cast<const IndexIVF*>(&base) != nullptr) {
    config = std::make_unique<IndexIVF>(dimension);
  } else if (dynamic_cast<const IndexIVFFlat*>(&base) != nullptr) {
    config = std::make_unique<IndexIVFFlat>(dimension);
  } else {
    throw std::runtime_error("Unknown IndexConfig type: Cannot modify configuration.");
  }
  config->embedding_model = model_name;
  return config;
}

// The index keeps its client alive itself: pybind11 3.1 runs a keep-alive call policy even on a
// call whose arguments did not convert, on a placeholder result, which crashed the process.
std::unique_ptr<IndexHandle> Wrap(ClientHandle& client, std::unique_ptr<EncryptedIndex> index) {
  // The client already belongs to a Python object, so the cast must yield a reference to that
  // object. A policy that took ownership would have Python delete the same client twice.
  py::object client_object = py::cast(&client, py::return_value_policy::reference);
  return std::make_unique<IndexHandle>(std::move(client_object), std::move(index), client.store_mutex);
}

// Everything that depends only on the arguments, including the slow loading of a model, happens
// before the stores are locked, so a bad argument fails without holding up other calls. The try
// block spans the whole body, so failures of these conversions are translated too.
std::unique_ptr<IndexHandle> CreateIndex(ClientHandle& client, const std::string& index_name,
                                         const py::object& index_key, const std::shared_ptr<IndexConfig>& index_config,
                                         const std::optional<std::string>& embedding_model,
                                         const std::optional<std::string>& metric, const py::object& logger) {
  try {
    const auto key = IndexKeyFromPython(index_key);
    Logger* log = LoggerFromPython(logger);
    std::optional<DistanceMetric> chosen_metric;
    // Without a metric the optional stays empty, so the client can tell "not given" from a chosen
    // one. An empty string still goes to MetricFromName, unlike an empty embedding_model, which
    // counts as none.
    if (metric) chosen_metric = MetricFromName(*metric);
    std::unique_ptr<IndexConfig> model_config;
    if (embedding_model && !embedding_model->empty()) {
      const IndexIVFSQ default_config;
      // The cast gives both arms of the conditional the same base type, so base refers to an
      // existing object and nothing is copied or sliced.
      const IndexConfig& base = index_config ? *index_config : static_cast<const IndexConfig&>(default_config);
      model_config = ConfigForModel(base, *embedding_model);
    }
    // The model's configuration wins over the caller's, which it was derived from. This pointer
    // owns nothing: model_config is declared outside the block above so that it outlives the
    // client call. With neither present the pointer is null and the overload without a
    // configuration is used.
    IndexConfig* config = model_config ? model_config.get() : index_config.get();
    // Held until the function returns, so wrapping the new index also happens under the lock.
    auto lock = LockStores(client.store_mutex);
    if (config) return Wrap(client, client.CreateIndex(index_name, key, config, chosen_metric, log));
    return Wrap(client, client.CreateIndex(index_name, key, chosen_metric, log));
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  } catch (const std::runtime_error& error) {
    // pybind11::cast_error derives from std::runtime_error, so a logger of the wrong type or an
    // unusable model dimension also arrives here and becomes a ValueError.
    throw py::value_error(error.what());
  }
}

// Has no handlers of its own: pybind11 maps std::invalid_argument to ValueError and
// std::runtime_error to RuntimeError. Adding the handlers of CreateIndex would change the
// exception types that callers catch.
std::unique_ptr<IndexHandle> LoadIndex(ClientHandle& client, const std::string& index_name,
                                       const py::object& index_key, const py::object& logger) {
  const auto key = IndexKeyFromPython(index_key);
  Logger* log = LoggerFromPython(logger);
  auto lock = LockStores(client.store_mutex);
  return Wrap(client, client.LoadIndex(index_name, key, log));
}

py::list ListIndexes(ClientHandle& client) {
  // Declared outside the try block so that the lock, which lives inside it, is released before the
  // Python list is built.
  std::vector<std::string> names;
  try {
    auto lock = LockStores(client.store_mutex);
    names = client.ListIndexes();
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  } catch (const std::runtime_error& error) {
    // Without this handler a runtime error would reach Python as RuntimeError, while the
    // documentation of list_indexes promises ValueError.
    throw py::value_error(error.what());
  }
  return ToPyStringList(names);
}

}  // namespace

// The three calls that lock the stores run under the BindingCall guard; the constructor and the
// plain getters are bound without it.
void DefineClientMethods(ClientClass& client) {
  client
      .def(py::init([](const std::string& api_key, const DBConfig& index_location, const DBConfig& config_location,
                       const DBConfig& items_location, std::optional<int32_t> cpu_threads,
                       std::optional<GPUConfig> gpu_config) {
             // None counts as 0. Only the upper bound is checked, before any ClientHandle is
             // built: 1024 passes, 1025 is refused, and a negative count is handed on unchanged.
             const int32_t threads = cpu_threads.value_or(0);
             if (threads > kMaxCpuThreads) {
               throw py::value_error("cpu_threads must be at most " + std::to_string(kMaxCpuThreads) + ", got " +
                                     std::to_string(threads) + ".");
             }
             const GPUConfig flags = gpu_config.value_or(GPUConfig{});
             const std::string& working_dir = WorkingDirectory();
             // An empty directory selects the constructor without that argument instead of passing
             // an empty path on.
             if (working_dir.empty()) {
               return std::make_unique<ClientHandle>(api_key, index_location, config_location, items_location, threads,
                                               flags);
             }
             return std::make_unique<ClientHandle>(api_key, index_location, config_location, items_location, threads, flags,
                                             working_dir);
           }),
           "api_key"_a, "index_location"_a, "config_location"_a, "items_location"_a, "cpu_threads"_a = 0,
           "gpu_config"_a = GPUConfig{}, kClientDoc)
      .def("list_indexes", &ListIndexes, py::call_guard<BindingCall>(), kListIndexesDoc)
      .def("create_index", &CreateIndex, "index_name"_a, "index_key"_a, "index_config"_a = py::none(),
           "embedding_model"_a = py::none(), "metric"_a = py::none(), "logger"_a = py::none(),
           py::call_guard<BindingCall>(), kCreateIndexDoc)
      .def("load_index", &LoadIndex, "index_name"_a, "index_key"_a, "logger"_a = py::none(), py::call_guard<BindingCall>(),
           kLoadIndexDoc)
      .def("get_cpu_threads", &Client::get_cpu_threads,
           "Returns the CPU thread count the client was built with (0: the process default).\n\n"
           "Example:\n    >>> client.get_cpu_threads()\n    0")
      .def("is_gpu_enabled", &Client::is_gpu_enabled,
           "Returns whether any operation of the client is set to run on a GPU.\n\n"
           "Example:\n    >>> client.is_gpu_enabled()\n    False")
      .def("get_gpu_config", &Client::get_gpu_config,
           "Returns a copy of the client's GPU configuration.\n\n"
           "Example:\n    >>> gpu = client.get_gpu_config()\n    >>> print(gpu.upsert, gpu.train, gpu.query)");
}

}  // namespace zelvor::python
