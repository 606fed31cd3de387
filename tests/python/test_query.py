import numpy as np
import pytest

import razizozo_rezo as rr
from conftest import KEY, sleeper_wakeups_during, unique_name

NO_MODEL = ("Index was not set up for automatic embedding generation. Provide `vector` explicitly or create a new "
            "index with an embedding model.")


@pytest.fixture(scope="module")
def index():
    """An untrained IVFFLAT index of dimension 3: item i sits at (i, 0, 0), with metadata
    {"n": i} for even i."""
    client = rr.Client("k", rr.DBConfig("memory"), rr.DBConfig("memory"), rr.DBConfig("memory"))
    index = client.create_index(unique_name(), KEY, rr.IndexIVFFlat(3))
    index.upsert([{"id": str(i), "vector": [i, 0, 0], **({"metadata": {"n": i}} if i % 2 == 0 else {})}
                  for i in range(10)])
    return index


def ids(results):
    return [hit["id"] for hit in results]


@pytest.mark.parametrize("arguments, exception, message", [
    (dict(), ValueError, "Provide at least one: query_vector or query_contents."),
    (dict(query_vectors=np.zeros(3)), ValueError, "query_vector must be a 1D or 2D NumPy array or List[List[float]]."),
    (dict(query_vectors=(0.0, 0.0, 0.0)), ValueError,
     "query_vector must be a 1D or 2D NumPy array or List[List[float]]."),
    (dict(query_vectors=np.zeros((1, 1, 3), dtype=np.float32)), TypeError,
     "query_vector must be a 1D or 2D NumPy array."),
    (dict(query_vectors=[[0, 0, 0], [0, 0]]), ValueError, "rows of unequal length"),
    (dict(query_vectors=[[0, 0, 0], [0, 0, 0, 1]]), ValueError, "rows of unequal length"),
    (dict(query_vectors=[]), ValueError, "Query vectors cannot be empty."),
    (dict(query_contents="text"), ValueError, NO_MODEL),
    (dict(query_vectors=[0, 0, 0], filters={"n": {1, 2}}), ValueError,
     "Failed to serialize filters to JSON: TypeError: Object of type set is not JSON serializable"),
], ids=["nothing", "float64", "tuple", "3-D", "short row", "long row", "empty list", "contents without model", "set filter"])
def test_refusals(index, arguments, exception, message):
    with pytest.raises(exception) as error:
        index.query(**arguments)
    assert str(error.value) == message


@pytest.mark.parametrize("arguments", [dict(filters=None), dict(top_k=-1), dict(n_probes=1.5), dict(include="metadata"),
                                       dict(greedy="yes")])
def test_argument_types(index, arguments):
    with pytest.raises(TypeError):
        index.query([0, 0, 0], **arguments)


@pytest.mark.parametrize("query, message", [
    ([["a", 0, 0]], "query_vectors[0][0] must be a number, not str."),
    ([None], "query_vectors[0] must be a number, not NoneType."),
    ([0, 0, "0"], "query_vectors[2] must be a number, not str."),
    ([[1, 0, 0], None], "query_vectors[1] must be a sequence of numbers, not NoneType."),
    ([[1, 0, 0], "abc"], "query_vectors[1] must be a sequence of numbers, not str."),
    (["abc"], "query_vectors[0] must be a number, not str."),
    ([[[1, 0, 0]]], "query_vectors[0][0] must be a number, not list."),
    ([np.array(["1", "x", "0"])], "query_vectors[0][0] must be a number, not numpy.str_."),
], ids=["str in a row", "None", "str in the one query", "None row", "str row", "str query", "nested rows",
        "text array row"])
def test_non_numbers_in_rows(index, query, message):
    with pytest.raises(ValueError) as error:
        index.query(query)
    assert str(error.value) == message


@pytest.mark.parametrize("query, shape", [
    (np.array([2, 0, 0], dtype=np.float32), "one"),
    (np.array([[2, 0, 0]], dtype=np.float32), "one"),
    (np.array([[2, 0, 0], [7, 0, 0]], dtype=np.float32), "two"),
    ([2, 0, 0], "one"),
    ([[2, 0, 0]], "one"),
    ([[2, 0, 0], [7, 0, 0]], "two"),
    ([np.array([2, 0, 0]), [7, 0, 0]], "two"),
])
def test_result_shapes(index, query, shape):
    results = index.query(query, top_k=2, query_contents="ignored")
    if shape == "one":
        assert ids(results) == ["2", "1"] or ids(results) == ["2", "3"]
    else:
        assert [ids(r)[0] for r in results] == ["2", "7"]


@pytest.mark.parametrize("layout", ["fortran", "strided", "transposed"])
def test_array_layouts_give_the_c_order_results(index, layout):
    queries = np.array([[2.2, 0, 0], [6.9, 0, 0], [0.1, 0, 0], [9, 0, 0]], dtype=np.float32)
    arranged = {
        "fortran": np.asfortranarray(queries),
        "strided": np.repeat(queries, 2, axis=1)[:, ::2],
        "transposed": np.ascontiguousarray(queries.T).T,
    }[layout]
    assert index.query(arranged, top_k=3) == index.query(queries, top_k=3)


@pytest.mark.parametrize("include, with_metadata", [
    (["distance", "metadata"], True), (["metadata", "metadata"], True), (["distance"], False), ([], False),
    (["vector"], False),
])
def test_include(index, include, with_metadata):
    results = index.query([4.2, 0, 0], top_k=2, include=include)
    assert [list(hit) for hit in results] == [["id", "distance", "metadata"]] * 2
    assert results[0]["id"] == "4"
    assert results[0]["metadata"] == ({"n": 4} if with_metadata else {})
    assert results[1]["metadata"] == {}  # item 5 has none


def test_distances_and_order(index):
    results = index.query([4.5, 0, 0], top_k=4)
    distances = [hit["distance"] for hit in results]
    assert distances == sorted(distances)
    assert sorted(ids(results[:2])) == ["4", "5"]


@pytest.mark.parametrize("filters, expected", [
    ({}, ["3", "4", "2", "5"]),
    ({"n": {"$gte": 4}}, ["4", "6", "8"]),
    ({"n": {"$in": [0, 2]}}, ["2", "0"]),
    ({"$or": [{"n": 2}, {"n": 8}]}, ["2", "8"]),
])
def test_filters(index, filters, expected):
    results = index.query([3.4, 0, 0], top_k=4, filters=filters)
    assert set(ids(results)) == set(expected) and len(results) == len(expected)


@pytest.mark.parametrize("filters, message", [
    ({"$and": 3}, "cannot use key() for non-object iterators"),
    ({"$or": [{"n": 2}, 5]}, "cannot use key() for non-object iterators"),
    ({"$not": "n"}, "cannot use key() for non-object iterators"),
    ({"n": {"$exists": "yes"}}, "type must be boolean, but is string"),
    ({"n": {"$regex": 5}}, "type must be string, but is number"),
    ({"n": 10 ** 400}, "number overflow parsing"),
], ids=["$and of a number", "$or holding a number", "$not of a text", "$exists of a text", "$regex of a number",
        "number beyond a double"])
def test_malformed_filters_raise_value_error(index, filters, message):
    # The search refuses them while evaluating, with its JSON library's errors.
    with pytest.raises(ValueError) as error:
        index.query([3.4, 0, 0], top_k=4, filters=filters)
    assert message in str(error.value)


def test_query_numpy_shapes(index):
    single = index.query_numpy(np.array([3, 0, 0], dtype=np.float32), top_k=4)
    assert single.dtype == np.int64 and single.shape == (4,) and single[0] == 3
    batch = index.query_numpy(np.array([[1, 0, 0], [8.1, 0, 0]], dtype=np.float32), top_k=15, batch=True)
    assert batch.shape == (2, 15)
    assert batch[0, 0] == 1 and batch[1, 0] == 8
    assert (batch[:, 10:] == -1).all() and (batch[:, :10] >= 0).all()


@pytest.mark.parametrize("arguments, exception", [
    (dict(query_vectors=np.zeros(3)), TypeError),
    (dict(query_vectors=[0.0, 0.0, 0.0]), TypeError),
    (dict(query_vectors=np.zeros((3, 2), dtype=np.float32)[:, 0]), TypeError),
    (dict(query_vectors=np.asfortranarray(np.zeros((3, 2), dtype=np.float32))), TypeError),
    (dict(query_vectors=np.zeros(3, dtype=np.float32), batch=True), IndexError),
    (dict(query_vectors=np.zeros((5, 0), dtype=np.float32)), ValueError),
    (dict(query_vectors=np.zeros(3, dtype=np.float32), top_k=-1), TypeError),
], ids=["float64", "list", "strided slice", "fortran", "batch of 1-D", "fewer elements than read", "negative top_k"])
def test_query_numpy_refusals(index, arguments, exception):
    with pytest.raises(exception):
        index.query_numpy(**arguments)


@pytest.mark.parametrize("queries, top_k", [(np.zeros(3, dtype=np.float32), 2**63), (np.zeros((2, 3), np.float32), 2**62)],
                         ids=["one query", "batch"])
def test_query_numpy_refuses_a_top_k_no_result_array_holds(index, queries, top_k):
    # Computing the strides of such an output overflowed a signed size (undefined behaviour
    # that UBSan reports) before NumPy could refuse it.
    with pytest.raises(ValueError, match="^top_k .* needs a result array larger than any NumPy array"):
        index.query_numpy(queries, top_k=top_k, batch=queries.ndim == 2)


def test_query_numpy_id_parsing(memory_client):
    index = memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat(2))
    texts = ["12", "x7", " 3", "-5", "+4", "99999999999999999999", "4 ", "0x10"]
    index.upsert(texts, np.array([[i, 0] for i in range(len(texts))], dtype=np.float32))
    row = index.query_numpy(np.array([0, 0], dtype=np.float32), top_k=10)
    assert row.tolist() == [12, -1, 3, -5, 4, -1, -1, -1, -1, -1]


def test_query_releases_the_gil(memory_client):
    index = memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat(64))
    rng = np.random.default_rng(3)
    index.upsert([str(i) for i in range(10_000)], rng.normal(size=(10_000, 64)).astype(np.float32))
    queries = rng.normal(size=(100, 64)).astype(np.float32)

    def query_both_ways():
        index.query(queries, top_k=5)
        index.query_numpy(queries, top_k=5, batch=True)

    assert sleeper_wakeups_during(query_both_ways) > 20


def test_query_contents_embeds_the_text(memory_client, fake_embeddings):
    index = memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat(), embedding_model="fake-6")
    index.upsert([{"id": "cat", "contents": "cat"}, {"id": "dog", "contents": "dog"}])
    assert index.query(query_contents="dog", top_k=1)[0]["id"] == "dog"
    assert ("encode", "dog", {}) in fake_embeddings.CALLS
    with pytest.raises(ValueError) as error:
        index.query(query_contents=b"dog")
    assert str(error.value) == "'query_contents' must be of type `str` for auto-embedding."


def test_query_contents_whose_embedding_is_no_vector(memory_client, fake_embeddings):
    index = memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat(4), embedding_model="answerless-4")
    with pytest.raises(RuntimeError) as error:
        index.query(query_contents="dog")
    assert str(error.value) == ("Failed to encode query_contents: the embedding of query_contents must be a "
                                "sequence of numbers, not NoneType.")
