// EncryptedIndex.upsert: a list of item dicts, or identifiers with a float32 vector matrix.
//
// Nothing reaches the index before every item has been converted (and embedded), so a
// refused call leaves the index unchanged. Every failure surfaces as ValueError with its text.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/utf8.h"
#include "python/array_conversions.h"
#include "python/client_bindings.h"
#include "python/embedding_model.h"
#include "python/json_cache.h"
#include "python/python_error.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace zelvor::python {

namespace {

constexpr const char* kUpsertDoc = R"(Adds or replaces items; an existing identifier is overwritten.

Two calling forms:

upsert(items)
    items: a non-empty list of dicts with the keys "id" (str or bytes, required), "vector"
    (a sequence of floats), "contents" (bytes or str) and "metadata" (a dict, stored as
    JSON). An item without "vector" must have str "contents", which the index's embedding
    model turns into its vector (all such items in one batch).

upsert(ids, vectors)
    ids: a list of str, or a 1-D NumPy array: of integers (each becomes its decimal text), of
        str, or of bytes.
    vectors: a 2-D float32 NumPy array, one row per identifier, in any memory layout.

Raises:
    ValueError: for every refusal: wrong argument forms, a missing "id", an item with neither
        "vector" nor "contents", contents to embed without an embedding model, vectors of
        unequal length, metadata holding NaN or Infinity, a dtype other than float32, and
        every failure of the index itself.

Examples:
    >>> index.upsert([{"id": "a", "vector": [0.1, 0.2], "metadata": {"lang": "en"}}])
    >>> index.upsert(["a", "b"], numpy.zeros((2, 2), dtype=numpy.float32))
)";

constexpr const char* kNotAListOfDicts = "Invalid arguments. Expected a list of dicts when passing a single argument.";
constexpr const char* kInvalidArgumentTypes =
    "Invalid argument types. Expected a list of dicts for single arg mode, (list[str], float32 np.ndarray) or "
    "(int32/int64 np.ndarray, float32 np.ndarray) for two-arg mode.";
constexpr const char* kNoEmbeddingModel =
    "Index was not set up for automatic embedding generation. Provide `vector` explicitly or create a new index "
    "with an embedding model.";

// What one upsert call hands to the index.
struct Items {
  std::vector<std::string> ids;
  std::vector<std::vector<float>> rows;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;
  bool any_metadata = false;
  // Items given as text to embed: their positions and texts.
  std::vector<size_t> embed_positions;
  std::vector<std::string> embed_texts;
};

std::string EmbeddingModelName(IndexHandle& handle) {
  auto lock = LockIndex(handle);
  const auto& model = ConnectedConfig(handle).embedding_model;
  return model.value_or(std::string());
}

// True when JSON text written by json.dumps holds NaN, Infinity or -Infinity: outside string
// literals, only those tokens contain the capitals N and I.
bool HoldsNonFiniteNumber(const std::string& json) {
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == 'N' || c == 'I') {
      return true;
    }
  }
  return false;
}

// The UTF-8 of the str `value`, which the caller calls `name`.
std::string StrUtf8(py::handle value, const std::string& name) {
  try {
    return value.cast<std::string>();
  } catch (const py::cast_error&) {
  }
  throw std::invalid_argument(name + " holds a lone surrogate, which UTF-8 cannot encode.");
}

// The contents `value`, which the caller calls `name`: a str as UTF-8, bytes as they are.
std::vector<uint8_t> ContentsBytes(const py::handle& value, const std::string& name) {
  std::string text;
  if (PyBytes_Check(value.ptr())) {
    text = py::reinterpret_borrow<py::bytes>(value);
  } else if (PyUnicode_Check(value.ptr())) {
    text = StrUtf8(value, name);
  } else {
    throw std::invalid_argument("'contents' must be of type `bytes` or `str`.");
  }
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The identifier `value`, which the caller calls `name`: a str as UTF-8, bytes as they are.
std::string IdText(py::handle value, const std::string& name) {
  if (PyUnicode_Check(value.ptr())) return StrUtf8(value, name);
  try {
    return value.cast<std::string>();
  } catch (const py::cast_error&) {
  }
  throw std::invalid_argument(name + " must be a str or bytes, not " + PythonTypeName(value) + ".");
}

// Element i of an identifier array: a str or bytes as the list form takes it, any other value
// as its str (an integer as its decimal text). bytes would otherwise become their repr
// ("b'a'"), and None the text "None": identifiers nobody gave.
std::string ArrayIdText(py::handle value, size_t i) {
  const std::string name = "ids[" + std::to_string(i) + "]";
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return IdText(value, name);
  if (value.is_none()) throw std::invalid_argument(name + " must be a str, bytes or number, not NoneType.");
  return py::str(value).cast<std::string>();
}

std::string ItemName(size_t i) { return "items[" + std::to_string(i) + "]"; }

std::string ItemField(size_t i, const char* key) { return ItemName(i) + "['" + key + "']"; }

// `value`, which the caller calls `name`, as a dict: a dict as it is, anything else through
// dict(), whose own error ("dictionary update sequence element #0 has length 1") names
// neither the item nor the field.
py::dict AsDict(py::handle value, const std::string& name) {
  if (PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::dict>(value);
  try {
    return py::dict(py::reinterpret_borrow<py::object>(value));
  } catch (const py::error_already_set& error) {
    if (StopsTheProgram(error)) throw;
  }
  throw std::invalid_argument(name + " must be a dict, not " + PythonTypeName(value) + ".");
}

// The JSON text json.dumps writes for the metadata `value`, which the caller calls `name`.
std::string MetadataJson(py::handle value, const std::string& name) {
  py::dict metadata = AsDict(value, name);
  try {
    return JsonDumps(metadata);
  } catch (const py::error_already_set& error) {
    if (StopsTheProgram(error)) throw;
    throw std::invalid_argument(name + " cannot be written as JSON: " + PythonErrorText(error));
  }
}

// Item i as a refusal names it: by its identifier, or by its position when the identifier is
// bytes that are not UTF-8 (its own check comes later), since a message holding them could not
// become the str of the Python error, which would then be a UnicodeDecodeError instead.
std::string ItemInMessage(const std::string& id, size_t i) {
  return IsValidUtf8(id) ? "'" + id + "'" : "at index " + std::to_string(i);
}

// First pass over item i: identifier, contents, metadata and what to embed.
void ReadItemFields(const py::dict& item, size_t i, Items& items) {
  if (!item.contains("id")) throw std::invalid_argument("Each dictionary must contain an 'id' key.");
  items.ids.push_back(IdText(item["id"], ItemField(i, "id")));
  items.rows.emplace_back();
  const bool has_contents = item.contains("contents");
  const std::string contents_name = ItemField(i, "contents");
  if (!item.contains("vector") && has_contents) {
    py::object text = item["contents"];
    if (!PyUnicode_Check(text.ptr())) throw std::invalid_argument("'contents' must be of `str` type for auto-embedding.");
    items.embed_texts.push_back(StrUtf8(text, contents_name));
    items.embed_positions.push_back(i);
  }
  items.contents.push_back(has_contents ? ContentsBytes(item["contents"], contents_name) : std::vector<uint8_t>());
  if (item.contains("metadata") && !item["metadata"].is_none()) {
    std::string text = MetadataJson(item["metadata"], ItemField(i, "metadata"));
    if (HoldsNonFiniteNumber(text)) {
      throw std::invalid_argument("Item " + ItemInMessage(items.ids.back(), i) +
                                  " has metadata holding NaN or Infinity, which JSON cannot represent.");
    }
    items.metadata.push_back(std::move(text));
    items.any_metadata = true;
  } else {
    items.metadata.emplace_back();
  }
}

void EmbedTexts(const std::string& model_name, Items& items) {
  if (model_name.empty()) throw std::invalid_argument(kNoEmbeddingModel);
  py::object model = LoadEmbeddingModel(model_name);
  const std::string failure = "Failed to process batch embeddings: ";
  try {
    if (items.embed_texts.size() == 1) {
      const size_t position = items.embed_positions.front();
      py::object embedding = model.attr("encode")(py::str(items.embed_texts.front()), "convert_to_numpy"_a = true);
      items.rows[position] = NamedFloatRow(embedding, "the embedding of " + ItemField(position, "contents"));
      return;
    }
    py::list texts;
    for (const std::string& text : items.embed_texts) texts.append(py::str(text));
    py::object result = model.attr("encode")(texts, "convert_to_numpy"_a = true);
    // A C-ordered float32 view, converted when the model answered in another type or layout.
    auto embeddings = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(result);
    if (!embeddings) throw std::runtime_error(failure + "the model's answer is no numeric array");
    if (embeddings.ndim() != 2) {
      throw std::runtime_error("Expected 2D array from batch encoding, got " + std::to_string(embeddings.ndim()) + "D");
    }
    if (static_cast<size_t>(embeddings.shape(0)) != items.embed_texts.size()) {
      throw std::runtime_error("Mismatch between number of embeddings returned and texts provided.");
    }
    const auto width = static_cast<size_t>(embeddings.shape(1));
    for (size_t k = 0; k < items.embed_positions.size(); ++k) {
      const float* row = embeddings.data() + k * width;
      items.rows[items.embed_positions[k]].assign(row, row + width);
    }
  } catch (py::error_already_set& error) {
    if (StopsTheProgram(error)) throw;
    throw std::runtime_error(failure + PythonErrorText(error));
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(failure + error.what());
  }
}

void UpsertItems(IndexHandle& handle, const py::object& arg) {
  if (!PyList_Check(arg.ptr()) || PyList_GET_SIZE(arg.ptr()) == 0 || !PyDict_Check(PyList_GET_ITEM(arg.ptr(), 0))) {
    throw std::invalid_argument(kNotAListOfDicts);
  }
  auto list = py::reinterpret_borrow<py::list>(arg);
  const std::string model_name = EmbeddingModelName(handle);
  Items items;
  for (size_t i = 0; i < list.size(); ++i) ReadItemFields(AsDict(list[i], ItemName(i)), i, items);
  for (size_t i = 0; i < items.rows.size(); ++i) {
    py::dict item = AsDict(list[i], ItemName(i));
    if (item.contains("vector")) {
      items.rows[i] = NamedFloatRow(item["vector"], ItemField(i, "vector"));
    } else if (!item.contains("contents")) {
      throw std::invalid_argument("Item at index " + std::to_string(i) +
                                  " is missing both 'vector' and 'contents' fields.");
    }
  }
  if (!items.embed_texts.empty()) EmbedTexts(model_name, items);
  if (!items.any_metadata) items.metadata.clear();
  Array2D<float> vectors = RowsToArray2D(items.rows);
  auto lock = LockIndex(handle);
  handle.index->Upsert(items.ids, vectors, items.contents, items.metadata);
}

std::vector<std::string> IdsFromPython(const py::object& ids) {
  if (PyList_Check(ids.ptr())) {
    const auto list = py::reinterpret_borrow<py::list>(ids);
    std::vector<std::string> texts;
    for (size_t i = 0; i < list.size(); ++i) texts.push_back(IdText(list[i], "ids[" + std::to_string(i) + "]"));
    return texts;
  }
  if (!py::isinstance<py::array>(ids)) throw std::invalid_argument(kInvalidArgumentTypes);
  auto array = py::reinterpret_borrow<py::array>(ids);
  if (array.ndim() != 1) throw std::invalid_argument("ids array must be 1D.");
  std::vector<std::string> texts;
  size_t i = 0;
  for (py::handle value : array.attr("tolist")()) texts.push_back(ArrayIdText(value, i++));
  return texts;
}

void UpsertArrays(IndexHandle& handle, const py::object& ids, const py::object& vectors) {
  if (!py::isinstance<py::array>(vectors)) throw std::invalid_argument("Second argument must be a numpy array for vectors.");
  auto array = py::reinterpret_borrow<py::array>(vectors);
  if (py::str(array.dtype()).cast<std::string>() != "float32") throw std::invalid_argument("vectors must be float32.");
  std::vector<std::string> texts = IdsFromPython(ids);
  Array2D<float> matrix = NumpyToArray2D(array, /*allow_1d=*/false);
  auto lock = LockIndex(handle);
  handle.index->Upsert(texts, matrix, {}, {});
}

void Upsert(IndexHandle& handle, const py::object& arg1, const py::object& arg2) {
  try {
    if (arg2.is_none()) {
      UpsertItems(handle, arg1);
    } else {
      UpsertArrays(handle, arg1, arg2);
    }
  } catch (const py::error_already_set& error) {
    if (StopsTheProgram(error)) throw;
    throw py::value_error(PythonErrorText(error));
  } catch (const std::exception& error) {
    throw py::value_error(error.what());
  }
}

}  // namespace

void DefineUpsert(IndexClass& index) {
  index.def("upsert", &Upsert, "arg1"_a, "arg2"_a = py::none(), py::call_guard<BindingCall>(), kUpsertDoc);
}

}  // namespace zelvor::python
