/*
 * Gives Python the configuration values of the library: each helper builds one pybind11 class
 * whose constructor lambda turns Python arguments into the C++ object, and whose properties and
 * methods read it back as plain numbers, flags and names. RegisterConfigClasses runs the helpers
 * one after another, with the base IndexConfig ahead of the classes that derive from it. Index
 * configurations are held by shared_ptr in base and derived classes alike, so one object can be
 * passed as either. IndexConfigToDict works apart from the classes and copies a configuration's
 * values into a dict for other bindings.
 */
#include "python/config_bindings.h"

#include <memory>
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "core/logger.h"
#include "core/store_config.h"
#include "python/config_names.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace zelvor::python {

namespace {

// Python's own spelling of booleans, for the text that __repr__ of GPUConfig builds.
const char* BoolName(bool value) { return value ? "True" : "False"; }

// Stores and the logger hand table names, connection texts and paths to C interfaces (file
// systems, libpq), which would cut them at a NUL and reach another file or table than named.
void RefuseNul(const std::optional<std::string>& text, const char* field) {
  // The search covers the stored length of the string, so a NUL in the middle is found as well as
  // one at the end. An absent value and an empty string both pass.
  if (text && text->find('\0') != std::string::npos) {
    // pybind11 raises this as Python's ValueError. The field name opens the message, as in
    // "table_name cannot contain a NUL character."
    throw py::value_error(std::string(field) + " cannot contain a NUL character.");
  }
}

// DBConfig gets a constructor and no properties, so Python builds one and hands it on but cannot
// read its values back. Only location is required; the other two arguments arrive as empty
// optionals when left out or None.
void RegisterDBConfig(py::module_& m) {
  py::class_<DBConfig>(m, "DBConfig")
      .def(py::init([](const std::string& location, std::optional<std::string> table_name,
                       std::optional<std::string> connection_string) {
             // Both checks must stay ahead of the moves below, which leave the strings with
             // unspecified contents. They also run before the location is looked up, so a call
             // with a NUL and an unknown location reports the NUL.
             RefuseNul(table_name, "table_name");
             RefuseNul(connection_string, "connection_string");
             // An unknown location name throws std::invalid_argument here, which pybind11 turns
             // into ValueError, so no DBConfig object comes into being.
             return DBConfig(LocationFromName(location), std::move(table_name), std::move(connection_string));
           }),
           "location"_a, "table_name"_a = py::none(), "connection_string"_a = py::none());
}

// The nodelete holder lets a Python wrapper die without destroying the logger, and the reference
// policy makes instance wrap the existing object instead of copying it. The level methods pass
// their message to Logger::Log, except debug, which accepts a message and writes nothing.
void RegisterLogger(py::module_& m) {
  // Python never owns the logger: the only instance is the process-wide one.
  py::class_<Logger, std::unique_ptr<Logger, py::nodelete>>(m, "Logger")
      .def_static("instance", &Logger::Instance, py::return_value_policy::reference)
      .def(
          "configure",
          [](Logger& logger, const std::string& level, bool to_file, const std::optional<std::string>& file_path) {
            // Checked before Configure runs, so a refused path leaves the logger's present
            // settings as they were.
            RefuseNul(file_path, "file_path");
            logger.Configure(level, to_file, file_path);
          },
          "level"_a, "to_file"_a = false, "file_path"_a = py::none(),
          "Configure the logger instance.\n\n"
          "Args:\n"
          "    level: minimum level of the lines written: \"info\", \"warning\", \"error\" or \"critical\".\n"
          "    to_file: write the lines to a file instead of standard output and standard error.\n"
          "    file_path: the file to append to; \"zelvor_client.log\" in the current directory when None.\n\n"
          "Raises:\n"
          "    ValueError: the level is not one of the four names, or file_path holds a NUL character.")
      .def("info", [](Logger& logger, const std::string& message) { logger.Log(LogLevel::INFO, message); })
      .def("debug", [](Logger&, const std::string&) {})
      .def("warning", [](Logger& logger, const std::string& message) { logger.Log(LogLevel::WARNING, message); })
      .def("error", [](Logger& logger, const std::string& message) { logger.Log(LogLevel::ERROR, message); })
      .def("critical",
           [](Logger& logger, const std::string& message) { logger.Log(LogLevel::CRITICAL, message); });
}

// No constructor is registered, so calling IndexConfig() in Python raises TypeError; objects come
// from the derived classes or from clone. What is defined here is inherited by those classes,
// which redefine some of it with docstrings of their own.
void RegisterIndexConfigBase(py::module_& m) {
  // pybind11 needs the same kind of holder on a base and its derived classes, so changing
  // shared_ptr here means changing it in every class that names IndexConfig as its base.
  py::class_<IndexConfig, std::shared_ptr<IndexConfig>>(
      m, "IndexConfig",
      "Abstract base class for index configurations. This class provides the core properties of an index "
      "configuration, including dimension, distance metric and index type")
      .def_property_readonly(
          "dimension", [](const IndexConfig& config) { return config.dimension; },
          "Vector dimensionality (0 until the first upsert fixes it).")
      .def_property_readonly(
          "metric", [](const IndexConfig& config) { return MetricName(config.metric); },
          "The distance metric: \"cosine\", \"euclidean\" or \"squared_euclidean\".")
      .def_property_readonly(
          "index_type", [](const IndexConfig& config) { return IndexTypeName(config.index_type); },
          "The index type as a lowercase name: \"ivf\", \"ivfpq\", \"ivfflat\" or \"ivfsq\".")
      .def_property_readonly("n_lists", &IndexConfig::n_lists, "The number of lists (coarse clusters).")
      .def("pq_dim", &IndexConfig::pq_dim, "The PQ dimension, or 0 where product quantization does not apply.")
      .def("pq_bits", &IndexConfig::pq_bits, "Bits per PQ code, or 0 where product quantization does not apply.")
      .def(
          "clone", [](const IndexConfig& config) { return std::shared_ptr<IndexConfig>(config.clone()); },
          "Returns a copy of the configuration, of the same class.");
}

// All three arguments are optional, so that a configuration can be made before the vectors are
// known.
void RegisterIndexIVFPQ(py::module_& m) {
  // Naming IndexConfig as the base lets an IndexIVFPQ go wherever a binding takes an IndexConfig,
  // and brings in dimension, metric, index_type and clone.
  py::class_<IndexIVFPQ, IndexConfig, std::shared_ptr<IndexIVFPQ>>(
      m, "IndexIVFPQ", "Configuration for an IVFPQ index, which uses Product Quantization for coarse clustering.")
      .def(py::init([](std::optional<size_t> dimension, std::optional<size_t> pq_dim, std::optional<size_t> pq_bits) {
             // None becomes 0 for the first two and 8 for pq_bits: IndexIVFPQ(pq_dim=32) passes 0,
             // 32 and 8. value_or replaces None alone, so an explicit pq_bits=0 is passed on as 0.
             return std::make_shared<IndexIVFPQ>(dimension.value_or(0), pq_dim.value_or(0), pq_bits.value_or(8));
           }),
           "dimension"_a = py::none(), "pq_dim"_a = py::none(), "pq_bits"_a = py::none(),
           "Args:\n"
           "    dimension: vector dimensionality; taken from the first upsert when not given.\n"
           "    pq_dim: number of PQ sub-spaces; 0 or not given sets it to the dimension at the first upsert.\n"
           "    pq_bits: bits per PQ code, 8 when not given.")
      .def_property_readonly("n_lists", &IndexIVFPQ::n_lists, "Number of lists of the IVFPQ index.")
      .def("pq_dim", &IndexIVFPQ::pq_dim, "The PQ dimension of the IVFPQ index.")
      .def("pq_bits", &IndexIVFPQ::pq_bits, "Bits per quantizer of the IVFPQ index.");
}

// IndexIVF and IndexIVFFlat differ only in their names.
template <typename Config>
void RegisterDimensionOnlyConfig(py::module_& m, const char* class_name, const char* class_doc,
                                 const char* n_lists_doc) {
  // Config must derive from IndexConfig and be constructible from a single dimension; the class
  // name and docstrings are the only other differences between instantiations. A missing dimension
  // is passed as 0.
  py::class_<Config, IndexConfig, std::shared_ptr<Config>>(m, class_name, class_doc)
      .def(py::init([](std::optional<size_t> dimension) { return std::make_shared<Config>(dimension.value_or(0)); }),
           "dimension"_a = py::none(),
           "Args:\n"
           "    dimension: vector dimensionality; taken from the first upsert when not given.")
      .def_property_readonly("n_lists", &Config::n_lists, n_lists_doc);
}

// Unlike pq_bits of IndexIVFPQ, sq_bits is a plain integer with its default in the signature, so
// passing None raises TypeError. The sq_bits method exists in Python on this class and not on the
// base.
void RegisterIndexIVFSQ(py::module_& m) {
  py::class_<IndexIVFSQ, IndexConfig, std::shared_ptr<IndexIVFSQ>>(
      m, "IndexIVFSQ", "Configuration for an IVFSQ index, which uses scalar quantization for vector compression.")
      .def(py::init([](std::optional<size_t> dimension, size_t sq_bits) {
             return std::make_shared<IndexIVFSQ>(dimension.value_or(0), sq_bits);
           }),
           "dimension"_a = py::none(), "sq_bits"_a = 16,
           "Args:\n"
           "    dimension: vector dimensionality; taken from the first upsert when not given.\n"
           "    sq_bits: bits per scalar code, 8 or 16 (default 16).")
      .def_property_readonly("n_lists", &IndexIVFSQ::n_lists, "Number of lists of the IVFSQ index.")
      .def("sq_bits", &IndexIVFSQ::sq_bits, "Bits per scalar code (8 or 16).");
}

void RegisterGPUConfig(py::module_& m) {
  py::class_<GPUConfig>(m, "GPUConfig", "Configuration for GPU operations.")
      .def(py::init([](bool upsert, bool train) {
             // The chosen bits are joined with |, which yields a wider integer, hence the cast
             // back to eight bits. With upsert=True alone the flags equal kUpsert; with neither
             // argument they are 0, and the none property is True.
             GPUConfig config;
             config.flags = static_cast<uint8_t>((upsert ? GPUConfig::kUpsert : 0) | (train ? GPUConfig::kTrain : 0));
             return config;
           }),
           "upsert"_a = false, "train"_a = false,
           "Args:\n"
           "    upsert: run upserts on the GPU.\n"
           "    train: run training on the GPU.\n\n"
           "The library is built without GPU code: an operation set to run on the GPU fails with an error\n"
           "saying that CUDA support is required.")
      .def_property_readonly("upsert", &GPUConfig::upsert)
      .def_property_readonly("train", &GPUConfig::train)
      .def_property_readonly("query", &GPUConfig::query)
      .def_property_readonly("all", [](const GPUConfig& config) { return config.flags == 7; })
      .def_property_readonly("none", [](const GPUConfig& config) { return config.flags == 0; })
      .def("__repr__",
           [](const GPUConfig& config) {
             // Starting from a std::string makes every + a concatenation, since two character
             // pointers cannot be added.
             return std::string("GPUConfig(upsert=") + BoolName(config.upsert()) + ", train=" +
                    BoolName(config.train()) + ", query=" + BoolName(config.query()) + ")";
           })
      .def("__eq__", [](const GPUConfig& self, const GPUConfig& other) { return self.flags == other.flags; });
}

}  // namespace

void RegisterConfigClasses(py::module_& m) {
  RegisterDBConfig(m);
  RegisterLogger(m);
  // Must run before the four registrations that name IndexConfig as their base: pybind11 looks the
  // base up while it makes the derived class, and throws if it is not yet registered.
  RegisterIndexConfigBase(m);
  RegisterIndexIVFPQ(m);
  RegisterDimensionOnlyConfig<IndexIVF>(
      m, "IndexIVF", "Configuration for an IVF index, which uses inverted file lists for coarse clustering.",
      "Number of lists of the IVF index.");
  RegisterDimensionOnlyConfig<IndexIVFFlat>(
      m, "IndexIVFFlat", "Configuration for an IVFFlat index, which uses flat quantization for coarse clustering.",
      "Number of lists of the IVFFlat index.");
  RegisterIndexIVFSQ(m);
  RegisterGPUConfig(m);
}

// REQUIRES: the GIL, since it creates Python objects. The values are copied, so the dict stays as
// it is when the configuration changes later.
py::dict IndexConfigToDict(const IndexConfig& config) {
  // Every conversion that can fail runs before the dict is built.
  std::string metric = MetricName(config.metric);
  // Python dicts keep insertion order, so the order of these assignments is the key order that
  // callers see. IndexTypeName can run in between because it answers "unknown" for a stray value
  // where MetricName throws.
  py::dict dict;
  dict["dimension"] = config.dimension;
  dict["metric"] = metric;
  dict["index_type"] = IndexTypeName(config.index_type);
  dict["n_lists"] = config.n_lists();
  dict["pq_dim"] = config.pq_dim();
  dict["pq_bits"] = config.pq_bits();
  // Read through the base class, so this works for each index type, although the Python
  // IndexConfig class has no sq_bits.
  dict["sq_bits"] = config.sq_bits();
  return dict;
}

}  // namespace zelvor::python
