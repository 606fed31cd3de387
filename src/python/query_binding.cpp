// EncryptedIndex.query and EncryptedIndex.query_numpy.
//
// Both release the GIL for the search itself; query builds every Python object before the
// release or after the GIL is back, query_numpy writes only the memory of an output array it
// made beforehand.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "python/array_conversions.h"
#include "python/client_bindings.h"
#include "python/embedding_model.h"
#include "python/gil_free_call.h"
#include "python/json_cache.h"
#include "python/python_error.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace zelvor::python {

namespace {

// Query fills in the defaults for a None top_k and a None n_probes, and DefineQuery supplies the
// others, so a changed default has to be changed here as well.
constexpr const char* kQueryDoc = R"(Finds the nearest neighbours of one or more query vectors, or of a text.

An untrained index is searched exhaustively; a trained one probes the lists nearest to each
query. For ids and no Python objects per result, see query_numpy.

Args:
    query_vectors: a 1-D or 2-D float32 NumPy array, a list of floats (one query) or a list
        of lists of floats (one query per inner list).
    query_contents: a str to embed with the index's embedding model; used only when
        query_vectors is None.
    top_k: results per query; 100 when None.
    n_probes: lists to probe per query; None or 0 lets a trained index choose.
    filters: a metadata filter; {} for none. At the top one field condition, e.g. {"lang": "en"}
        (equality) or {"price": {"$lt": 10}}, or one of "$and", "$or", "$nor" over a list of
        filters or "$not" over one; several conditions, also on one field, go under "$and".
        Operators: $eq, $ne, $gt, $gte, $lt, $lte, $in, $nin, $exists, $regex, $type. A
        dotted name ("address.city") reaches into nested metadata; an array field is
        compared element by element.
    include: "distance" and/or "metadata"; every result dict still carries "id",
        "distance" and "metadata" (an empty dict when metadata was not fetched).
    greedy: with several queries, let each probe up to twice n_probes lists, the nearest of
        those the other queries probe anyway; no effect on a single query.

Returns:
    For one query, a list of result dicts {"id", "distance", "metadata"}, nearest first; for
    several, one such list per query. "distance" is the Euclidean distance, its square, or 1
    minus the cosine similarity. After training, IVFPQ and IVFSQ indexes measure it to each
    item's quantized vector; a plain IVF index keeps no vectors, so it returns the items of
    the nearest lists in list order, each with the distance to its list's centroid.

Raises:
    ValueError: no query given, a query of the wrong form, a filter that cannot be written
        as JSON or that the search refuses, or a failure of the search.
    TypeError: a NumPy array with other than 1 or 2 dimensions, or filters that are no dict.
    RuntimeError: the embedding model cannot be loaded or used.

Examples:
    >>> index.query(numpy.zeros(128, dtype=numpy.float32), top_k=10)
    >>> index.query([[0.1, 0.2], [0.3, 0.4]], filters={"lang": "en"}, include=["metadata"])
)";

// The -1 promised here comes from two places in QueryNumpy: IdNumber, for an identifier it cannot
// read, and the fill of slots past the last result. A caller cannot tell the two apart, nor either
// from a stored identifier "-1".
constexpr const char* kQueryNumpyDoc = R"(A lean query: a float32 array in, an int64 array of ids out.

Supports no filters, metadata, distances or texts; expects identifiers that are decimal
integers, and releases the GIL for the whole search.

Args:
    query_vectors: a C-contiguous float32 NumPy array; with batch=False its first shape[0]
        elements are one query, with batch=True each row is a query.
    top_k: results per query (default 100).
    n_probes: lists to probe per query; 0 lets a trained index choose.
    greedy: with several queries, let each probe up to twice n_probes lists, the nearest of
        those the other queries probe anyway; no effect on a single query.
    batch: whether query_vectors holds one query per row.

Returns:
    Shape (top_k,) for batch=False, (number of queries, top_k) for batch=True, the ids in the
    order query gives them. An identifier that is not a decimal integer, and a slot without a
    result, read -1.

Raises:
    TypeError: an array that is not C-contiguous float32 (nothing is converted).
    IndexError: batch=True with a 1-D array.
    ValueError: an array holding fewer elements than the queries need, or invalid parameters.
    RuntimeError: the search fails.

Examples:
    >>> ids = index.query_numpy(queries, top_k=10, batch=True)
    >>> ids = index.query_numpy(queries[0], top_k=10)
)";

constexpr const char* kNoEmbeddingModel =
    "Index was not set up for automatic embedding generation. Provide `vector` explicitly or create a new index "
    "with an embedding model.";

// `single` travels with the vectors because the matrix alone cannot say how to answer: Query
// returns a flat list of results when it is set and a list per query otherwise.
struct QueryMatrix {
  Array2D<float> vectors;
  bool single = false;
};

// Works in two steps: it copies the model name out under the index's lock, then loads and runs the
// model with the lock released. The mutex is not recursive, so Python code in encode() that used
// the same index on this thread would otherwise wait for itself. Query locks again for the search,
// so other calls may use the index in between.
QueryMatrix EmbedQueryContents(IndexHandle& handle, const py::object& contents) {
  std::string model_name;
  {
    auto lock = LockIndex(handle);
    try {
      // value_or makes a copy, so the name stays valid after the lock goes. A configuration
      // without a model gives an empty name, refused below just like a stored empty one.
      model_name = ConnectedConfig(handle).embedding_model.value_or(std::string());
    } catch (const std::runtime_error& error) {
      // Left as std::runtime_error, the not-connected text would reach Python as RuntimeError;
      // here it becomes ValueError, as it does for a failed search in Query.
      throw py::value_error(error.what());
    }
  }
  if (model_name.empty()) throw py::value_error(kNoEmbeddingModel);
  py::object model = LoadEmbeddingModel(model_name);
  if (!PyUnicode_Check(contents.ptr())) throw py::value_error("'query_contents' must be of type `str` for auto-embedding.");
  const std::string failure = "Failed to encode query_contents: ";
  std::vector<float> row;
  try {
    row = NamedFloatRow(model.attr("encode")(contents), "the embedding of query_contents");
  } catch (py::error_already_set& error) {
    // KeyboardInterrupt and SystemExit leave unchanged, so a caller that handles RuntimeError does
    // not swallow a request to stop.
    if (StopsTheProgram(error)) throw;
    throw std::runtime_error(failure + PythonErrorText(error));
  } catch (const std::invalid_argument& error) {
    // A runtime error, as the binding library's refusal of the answer was.
    throw std::runtime_error(failure + error.what());
  }
  return {RowsToArray2D({row}), true};
}

// The first item decides how the whole list is read: [0.1, 0.2] is one query of two numbers, while
// [[0.1, 0.2], [0.3, 0.4]] is two queries.
QueryMatrix MatrixFromList(const py::list& list) {
  // An empty list means no queries, not one empty query; returning here also keeps list[0] below
  // within range.
  if (list.empty()) return {RowsToArray2D({}), false};
  std::vector<std::vector<float>> rows;
  const py::handle first = list[0];
  // Later items are not tested for their kind. Each goes to NamedFloatRow under its own position,
  // such as "query_vectors[1]".
  if (PyList_Check(first.ptr()) || py::isinstance<py::array>(first)) {
    for (size_t r = 0; r < list.size(); ++r) {
      rows.push_back(NamedFloatRow(list[r], "query_vectors[" + std::to_string(r) + "]"));
    }
  } else {
    rows.push_back(NamedFloatRow(list, "query_vectors"));
  }
  // A nested list with one row, [[0.1, 0.2]], counts as a single query and gets a flat answer like
  // [0.1, 0.2]; [[]] does not.
  const bool single = rows.size() == 1 && !rows.front().empty();
  return {RowsToArray2D(rows), single};
}

// Vectors win when both arguments are given; the contents are then not even checked for their
// type.
QueryMatrix QueryVectors(IndexHandle& handle, const py::object& vectors, const py::object& contents) {
  if (vectors.is_none()) {
    if (contents.is_none()) throw py::value_error("Provide at least one: query_vector or query_contents.");
    return EmbedQueryContents(handle, contents);
  }
  // This tests the element type without converting, so a float64 array does not match and, being
  // no list either, is refused with the ValueError below.
  if (py::array_t<float>::check_(vectors)) {
    auto array = py::reinterpret_borrow<py::array>(vectors);
    // A 2-D array of shape (1, d) is answered like a 1-D one, with a flat list; shape (3, d) gives
    // three lists.
    if (array.ndim() == 2) return {NumpyToArray2D(array, false), array.shape(0) == 1};
    if (array.ndim() == 1) return {NumpyToArray2D(array, true), true};
    throw py::type_error("query_vector must be a 1D or 2D NumPy array.");
  }
  if (!PyList_Check(vectors.ptr())) {
    throw py::value_error("query_vector must be a 1D or 2D NumPy array or List[List[float]].");
  }
  return MatrixFromList(py::reinterpret_borrow<py::list>(vectors));
}

// Needs the GIL, so Query calls it before the search. An empty dict becomes an empty string
// without touching json.
std::string FilterText(const py::dict& filters) {
  if (filters.empty()) return {};
  try {
    return JsonDumps(filters).cast<std::string>();
  } catch (const py::error_already_set& error) {
    if (StopsTheProgram(error)) throw;
    throw py::value_error("Failed to serialize filters to JSON: " + PythonErrorText(error));
  } catch (const std::exception& error) {
    // Reached for C++ exceptions, such as the std::runtime_error JsonFunction throws when json can
    // no longer be imported. This handler must stay last, since error_already_set also derives
    // from std::exception.
    throw py::value_error(std::string("Failed to serialize filters to JSON: ") + error.what());
  }
}

// Code 1 (metadata) before code 0 (distance), each at most once.
std::vector<int32_t> IncludeCodes(const std::vector<std::string>& include) {
  // Searching for each known name, rather than walking the list, drops duplicates: {"distance",
  // "distance"} gives only code 0. A name that is neither of the two adds nothing.
  auto named = [&](const char* name) { return std::find(include.begin(), include.end(), name) != include.end(); };
  std::vector<int32_t> codes;
  if (named("metadata")) codes.push_back(1);
  if (named("distance")) codes.push_back(0);
  return codes;
}

// The results of query q that carry an identifier and a distance.
size_t ResultCount(const QueryResults& results, size_t q) {
  // The clamp comes before the cast: a count of -1 would otherwise turn into a huge size_t.
  const auto counted = static_cast<size_t>(std::max<int32_t>(results.counts[q], 0));
  // The shortest of the three bounds the loops of both callers: a count of 10 with 10 ids but 7
  // distances gives 7.
  return std::min({counted, results.ids[q].size(), results.distances[q].size()});
}

// Needs the GIL, since it makes Python objects throughout. A query without results still adds an
// empty list, so positions in the outer list match the queries.
py::list ResultLists(const QueryResults& results) {
  py::list outer;
  for (size_t q = 0; q < results.n_queries; ++q) {
    py::list inner;
    const auto count = ResultCount(results, q);
    const auto& metadata = results.metadata[q];
    for (size_t r = 0; r < count; ++r) {
      py::dict result;
      result["id"] = py::str(results.ids[q][r]);
      result["distance"] = py::float_(results.distances[q][r]);
      // The metadata list may be shorter than the ids, and an empty text is not valid JSON, so
      // json.loads would raise on it; both cases get a new empty dict instead.
      const bool has_text = r < metadata.size() && !metadata[r].empty();
      result["metadata"] = has_text ? JsonLoads(metadata[r]) : py::dict();
      inner.append(result);
    }
    outer.append(inner);
  }
  return outer;
}

// Runs in three stages: with the GIL, all arguments become plain C++ values; without it, the index
// is locked and searched; with it again, the results become Python objects. Nothing in the middle
// stage may touch a Python object.
py::object Query(IndexHandle& handle, const py::object& query_vectors, const py::object& query_contents,
                 std::optional<uint64_t> top_k, std::optional<uint64_t> n_probes, const py::dict& filters,
                 const std::vector<std::string>& include, bool greedy) {
  QueryMatrix queries = QueryVectors(handle, query_vectors, query_contents);
  QueryParams params;
  params.top_k = top_k.value_or(100);
  params.n_probes = n_probes.value_or(0);
  params.include = IncludeCodes(include);
  params.greedy = greedy;
  params.filters = FilterText(filters);
  QueryResults results;
  {
    // Declared before the lock, so it is destroyed after it: the index is unlocked first and only
    // then does this thread wait for the GIL.
    GilFreeCall call;
    auto lock = LockIndex(handle);
    try {
      results = handle.index->Query(queries.vectors, params);
    } catch (const std::runtime_error& error) {
      // Throwing this without the GIL is possible because py::value_error is a plain C++
      // exception; the binding library sets the Python error only after unwinding has brought the
      // GIL back.
      throw py::value_error(error.what());
    } catch (const nlohmann::json::exception& error) {
      // The filter evaluators refuse malformed conditions (say "$and" of a number) with the
      // JSON library's errors, which derive from no runtime error.
      throw py::value_error(error.what());
    }
  }
  py::list outer = ResultLists(results);
  // The size test keeps outer[0] in range should the library return no query at all.
  if (queries.single && outer.size() == 1) return outer[0];
  return outer;
}

// strtoll's reading of a whole identifier as a decimal integer; -1 when it is none.
int64_t IdNumber(const std::string& id) {
  // For an empty text strtoll returns 0 with `end` at the start, which is also its end, so the
  // test below would accept it as identifier 0.
  if (id.empty()) return -1;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(id.c_str(), &end, 10);
  // "12ab" stops at "a" and gives -1, as does a number beyond 64 bits. Leading spaces or a plus
  // sign pass: " 7" reads 7.
  if (errno == ERANGE || end != id.c_str() + id.size()) return -1;
  return value;
}

py::array_t<int64_t> QueryNumpy(IndexHandle& handle, const py::array_t<float, py::array::c_style>& queries,
                                uint64_t top_k, uint64_t n_probes, bool greedy, bool batch) {
  const uint64_t n_queries = batch ? static_cast<uint64_t>(queries.shape(0)) : 1;
  // With batch=True a 1-D array has no second dimension, and shape(1) raises the IndexError the
  // help text promises.
  const uint64_t dimension = static_cast<uint64_t>(batch ? queries.shape(1) : queries.shape(0));
  // Guards the memcpy below: shape (4, 0) with batch=False asks for 4 elements from an array that
  // has none.
  if (n_queries * dimension > static_cast<uint64_t>(queries.size())) {
    throw py::value_error("query_vectors holds " + std::to_string(queries.size()) + " elements, fewer than the " +
                          std::to_string(n_queries * dimension) + " its queries need.");
  }
  // NumPy refuses an array of more bytes than a signed size holds, but the strides of such a
  // shape overflow that size (undefined behaviour) before NumPy is asked.
  constexpr uint64_t kMaxEntries = static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(int64_t);
  // Dividing avoids the overflow that top_k * n_queries could have, and the max avoids dividing by
  // zero for an empty batch. With 64-bit sizes the limit is 2^60 - 1 entries, so two queries allow
  // a top_k up to 2^59 - 1.
  if (top_k > kMaxEntries / std::max<uint64_t>(n_queries, 1)) {
    throw py::value_error("top_k " + std::to_string(top_k) + " for " + std::to_string(n_queries) +
                          " queries needs a result array larger than any NumPy array.");
  }
  // Made while the GIL is held and not yet visible to other Python code, so the search can fill it
  // without the GIL. Its memory starts uninitialised; the loop below must write every slot.
  py::array_t<int64_t> output =
      batch ? py::array_t<int64_t>({static_cast<py::ssize_t>(n_queries), static_cast<py::ssize_t>(top_k)})
            : py::array_t<int64_t>({static_cast<py::ssize_t>(top_k)});
  int64_t* out = output.mutable_data();
  const float* source = queries.data();
  {
    GilFreeCall call;
    auto lock = LockIndex(handle);
    Array2D<float> matrix(n_queries, dimension);
    // Skipped for an empty matrix, whose data pointer may be null; memcpy does not allow null even
    // for zero bytes.
    if (n_queries * dimension > 0) std::memcpy(matrix.data, source, n_queries * dimension * sizeof(float));
    QueryParams params;
    params.top_k = top_k;
    params.n_probes = n_probes;
    params.greedy = greedy;
    QueryResults results = handle.index->Query(matrix, params);
    for (uint64_t q = 0; q < n_queries; ++q) {
      // Fewer result rows than queries stop the call here, before ResultCount would index past
      // them.
      if (q >= results.n_queries) throw std::out_of_range("Query index is out of bounds");
      // Capping at top_k keeps surplus results out of the count, and the rest of the row is filled
      // with -1.
      const uint64_t found = std::min<uint64_t>(std::min<uint64_t>(ResultCount(results, q), top_k), results.ids[q].size());
      // Rows lie one after another: with top_k 10, query 2 starts at entry 20.
      int64_t* row = out + q * top_k;
      for (uint64_t k = 0; k < top_k; ++k) row[k] = k < found ? IdNumber(results.ids[q][k]) : -1;
    }
  }
  return output;
}

}  // namespace

// noconvert makes the binding library refuse a float64 or strided array with TypeError instead of
// quietly copying it. The call guard also counts the work done outside LockIndex.
void DefineQueryNumpy(IndexClass& index) {
  index.def("query_numpy", &QueryNumpy, py::arg("query_vectors").noconvert(), "top_k"_a = 100, "n_probes"_a = 0,
            "greedy"_a = false, "batch"_a = false, py::call_guard<BindingCall>(), kQueryNumpyDoc);
}

void DefineQuery(IndexClass& index) {
  // The default filters dict is one object shared by all calls that omit the argument, so Query
  // must only read it.
  index.def("query", &Query, "query_vectors"_a = py::none(), "query_contents"_a = py::none(), "top_k"_a = py::none(),
            "n_probes"_a = py::none(), "filters"_a = py::dict(),
            "include"_a = std::vector<std::string>{"distance", "metadata"}, "greedy"_a = false,
            py::call_guard<BindingCall>(), kQueryDoc);
}

}  // namespace zelvor::python
