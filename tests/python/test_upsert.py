import json

import numpy as np
import pytest

import razizozo_rezo as rr
from conftest import KEY, unique_name

NOT_A_LIST = "Invalid arguments. Expected a list of dicts when passing a single argument."
INVALID_TYPES = ("Invalid argument types. Expected a list of dicts for single arg mode, (list[str], float32 "
                 "np.ndarray) or (int32/int64 np.ndarray, float32 np.ndarray) for two-arg mode.")
NO_MODEL = ("Index was not set up for automatic embedding generation. Provide `vector` explicitly or create a new "
            "index with an embedding model.")


@pytest.fixture
def index(memory_client):
    return memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat(3))


def vectors_of(index, ids):
    return {item["id"]: item["vector"] for item in index.get(ids, include=["vector"])}


@pytest.mark.parametrize("arguments, message", [
    (([],), NOT_A_LIST),
    (([1, {"id": "a"}],), NOT_A_LIST),
    (({"id": "a", "vector": [1, 2, 3]},), NOT_A_LIST),
    ((({"id": "a", "vector": [1, 2, 3]},),), NOT_A_LIST),
    (([{"vector": [1, 2, 3]}],), "Each dictionary must contain an 'id' key."),
    # The id check of every item runs before any vector is looked at.
    (([{"id": "a"}, {"vector": [1, 2, 3]}],), "Each dictionary must contain an 'id' key."),
    (([{"id": "a", "vector": [1, 2, 3]}, {"id": "b"}],), "Item at index 1 is missing both 'vector' and 'contents' fields."),
    (([{"id": "a", "contents": b"bytes"}],), "'contents' must be of `str` type for auto-embedding."),
    (([{"id": "a", "vector": [1, 2, 3], "contents": 7}],), "'contents' must be of type `bytes` or `str`."),
    (([{"id": "a", "contents": "text"}],), NO_MODEL),
    (([{"id": "a", "vector": [1, 2, 3]}, {"id": "b", "vector": [1, 2]}],), "rows of unequal length"),
    # A longer row must not be cut to the first row's length: that would store another vector.
    (([{"id": "a", "vector": [1, 2, 3]}, {"id": "b", "vector": [1, 2, 3, 4]}],), "rows of unequal length"),
    (([{"id": "a", "vector": [1, 2, 3]}, {"id": b"\xfe", "vector": [1, 2, 3]}],),
     "The ID at position 1 is not valid UTF-8 text."),
    (([{"id": "a", "vector": [1, 2, 3], "metadata": {"x": float("nan")}}],),
     "Item 'a' has metadata holding NaN or Infinity, which JSON cannot represent."),
    (([{"id": "a", "vector": [1, 2, 3]}, {"id": "b", "vector": [1, 2, 3], "metadata": {"x": [float("-inf")]}}],),
     "Item 'b' has metadata holding NaN or Infinity, which JSON cannot represent."),
    # Named by position: the bytes of the id would make the message no str (UnicodeDecodeError).
    (([{"id": "a", "vector": [1, 2, 3]}, {"id": b"\xfe", "vector": [1, 2, 3], "metadata": {"x": float("nan")}}],),
     "Item at index 1 has metadata holding NaN or Infinity, which JSON cannot represent."),
    ((["a"], [[1.0, 2.0, 3.0]]), "Second argument must be a numpy array for vectors."),
    ((["a"], np.ones((1, 3))), "vectors must be float32."),
    ((["a"], np.ones((1, 3), dtype=">f4")), "vectors must be float32."),
    ((["a"], np.ones(3, dtype=np.float32)), "Expected a 2D array."),
    ((np.array([[1]]), np.ones((1, 3), dtype=np.float32)), "ids array must be 1D."),
    ((("a",), np.ones((1, 3), dtype=np.float32)), INVALID_TYPES),
], ids=["empty list", "first not a dict", "dict", "tuple of dicts", "no id", "no id after bare item",
        "no vector no contents", "bytes to embed", "contents int", "no model", "short row", "long row",
        "non-UTF-8 id", "nan metadata",
        "infinite metadata", "nan metadata of non-UTF-8 id", "vectors list", "float64", "big-endian", "1-D vectors",
        "2-D ids", "tuple ids"])
def test_refusals(index, arguments, message):
    with pytest.raises(ValueError) as error:
        index.upsert(*arguments)
    assert str(error.value) == message
    assert index.get_num_vectors() == 0


@pytest.mark.parametrize("arguments, message", [
    (([{"id": None, "vector": [1, 2, 3]}],), "items[0]['id'] must be a str or bytes, not NoneType."),
    (([{"id": "a", "vector": [1, 2, 3]}, {"id": 5, "vector": [1, 2, 3]}],),
     "items[1]['id'] must be a str or bytes, not int."),
    (([{"id": "\ud800", "vector": [1, 2, 3]}],),
     "items[0]['id'] holds a lone surrogate, which UTF-8 cannot encode."),
    ((["a", None], np.ones((2, 3), dtype=np.float32)), "ids[1] must be a str or bytes, not NoneType."),
    (([7], np.ones((1, 3), dtype=np.float32)), "ids[0] must be a str or bytes, not int."),
    ((["a", "b\udc80"], np.ones((2, 3), dtype=np.float32)),
     "ids[1] holds a lone surrogate, which UTF-8 cannot encode."),
    (([{"id": "a", "vector": None}],), "items[0]['vector'] must be a sequence of numbers, not NoneType."),
    (([{"id": "a", "vector": [1, 2, 3]}, {"id": "b", "vector": [1, "2", 3]}],),
     "items[1]['vector'][1] must be a number, not str."),
    (([{"id": "a", "vector": [1, 2, 3]}, {"id": "b", "vector": [1, 2, 3], "contents": "x\ud800"}],),
     "items[1]['contents'] holds a lone surrogate, which UTF-8 cannot encode."),
    (([{"id": "a", "contents": "\udc80 to embed"}],),
     "items[0]['contents'] holds a lone surrogate, which UTF-8 cannot encode."),
    (([{"id": "a", "vector": np.array(1.0, dtype=np.float32)}],),
     "items[0]['vector'] must be a sequence of numbers, not numpy.ndarray."),
    (([{"id": "a", "vector": [1, 2, 3], "metadata": "lang=en"}],), "items[0]['metadata'] must be a dict, not str."),
    (([{"id": "a", "vector": [1, 2, 3]}, {"id": "b", "vector": [1, 2, 3], "metadata": [1, 2]}],),
     "items[1]['metadata'] must be a dict, not list."),
    (([{"id": "a", "vector": [1, 2, 3]}, "b"],), "items[1] must be a dict, not str."),
    (([{"id": "a", "vector": [1, 2, 3]}, {"id": "b", "vector": [1, 2, 3], "metadata": {"tags": {"x"}}}],),
     "items[1]['metadata'] cannot be written as JSON: TypeError: Object of type set is not JSON serializable"),
    (([{"id": "a", "vector": [1, 2, 3], "metadata": {("x", 1): 2}}],),
     "items[0]['metadata'] cannot be written as JSON: TypeError: keys must be str, int, float, bool or None, not tuple"),
], ids=["None id", "int id", "surrogate id", "None in ids", "int in ids", "surrogate in ids", "None vector",
        "str in vector", "surrogate contents", "surrogate text to embed", "0-D array vector", "str metadata",
        "list metadata", "str item", "set in metadata", "tuple key in metadata"])
def test_fields_of_the_wrong_type_are_named(index, arguments, message):
    with pytest.raises(ValueError) as error:
        index.upsert(*arguments)
    assert str(error.value) == message
    assert index.get_num_vectors() == 0


@pytest.mark.parametrize("store", ["memory_client", "rocksdb_client"])
@pytest.mark.parametrize("arguments, message", [
    (([{"id": "a", "vector": []}, {"id": "b", "vector": []}],), "Vectors must have at least one dimension."),
    ((["a", "b"], np.zeros((2, 0), dtype=np.float32)), "Vectors must have at least one dimension."),
    (([{"id": "a", "vector": []}, {"id": "b", "vector": [1, 2, 3, 4]}],), "rows of unequal length"),
    ((["a"], np.zeros((1, 262145), dtype=np.float32)), "Dimension 262145 is too large: the largest is 262144."),
], ids=["empty lists", "zero-width array", "empty list then a vector", "too wide"])
def test_refused_first_upserts_leave_the_dimension_open(request, store, arguments, message):
    """Zero-width vectors stored before the dimension is fixed would have no payload, and be
    unreadable (or vanish) once a later upsert fixes it; a dimension too wide to store, once
    taken, would refuse every later upsert."""
    index = request.getfixturevalue(store).create_index(unique_name(), KEY)
    with pytest.raises(ValueError) as error:
        index.upsert(*arguments)
    assert str(error.value) == message
    assert index.dimension == 0
    index.upsert([{"id": "c", "vector": [1, 2, 3, 4]}])
    assert index.dimension == 4
    assert index.list_ids() == ["c"]
    assert vectors_of(index, ["a", "b", "c"]) == {"c": [1, 2, 3, 4]}


# Python's own strict decoder is the oracle: an id is refused exactly when it would not decode.
@pytest.mark.parametrize("raw", [b"plain", "été ☃ 🙂".encode(), b"\xfe", b"\xff\xfe", b"\xc0\x80", b"\xed\xa0\x80",
                                 b"\xf4\x90\x80\x80", b"\xe2\x82", b"ok\x80", bytearray(b"\xe9t\xe9")])
def test_ids_must_decode_as_utf8(index, raw):
    try:
        text = bytes(raw).decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is None:
        with pytest.raises(ValueError, match="^The ID at position 0 is not valid UTF-8 text.$"):
            index.upsert([{"id": raw, "vector": [1, 2, 3]}])
        assert index.get_num_vectors() == 0
    else:
        index.upsert([{"id": raw, "vector": [1, 2, 3]}])
        assert index.list_ids() == [text]


@pytest.mark.parametrize("arguments", [(), ([{"id": "a"}], None, 3)])
def test_argument_count(index, arguments):
    with pytest.raises(TypeError):
        index.upsert(*arguments)


def test_item_fields(index):
    index.upsert([
        {"id": "a", "vector": (1, 2, 3), "contents": "text é", "metadata": {"b": 1, "a": "ü", "n": None}},
        {"id": b"b", "vector": np.array([4, 5, 6], dtype=np.float64), "metadata": None},
        {"id": bytearray(b"c"), "vector": np.array([7, 8, 9], dtype=np.float32), "contents": b"\x00\x01",
         "ignored": object()},
    ])
    items = {item["id"]: item for item in index.get(["a", "b", "c"])}
    assert items["a"] == {"id": "a", "vector": [1, 2, 3], "contents": "text é".encode(),
                          "metadata": {"b": 1, "a": "ü", "n": None}}
    assert (items["b"]["vector"], items["b"]["contents"], items["b"]["metadata"]) == ([4, 5, 6], b"", {})
    assert (items["c"]["vector"], items["c"]["contents"]) == ([7, 8, 9], b"\x00\x01")


def test_metadata_text_is_json_dumps_with_defaults(index):
    metadata = {"b": [1, 2.5, True], "a": "naïve ☃", "nested": {"z": None, "y": "q\"uote"}}
    index.upsert([{"id": "m", "vector": [1, 2, 3], "metadata": metadata}])
    # Query hands the stored text back through json.loads; compare key order and values.
    hit = index.query([1, 2, 3], top_k=1, include=["metadata"])[0]
    assert json.dumps(hit["metadata"]) == json.dumps(metadata)
    assert list(hit["metadata"]) == ["b", "a", "nested"]


@pytest.mark.parametrize("layout", ["c", "fortran", "strided", "transposed"])
def test_any_array_layout_stores_logical_rows(index, layout):
    rows = np.arange(12, dtype=np.float32).reshape(4, 3)
    arrays = {
        "c": rows,
        "fortran": np.asfortranarray(rows),
        "strided": np.repeat(rows, 2, axis=1)[:, ::2],
        "transposed": np.ascontiguousarray(rows.T).T,
    }
    index.upsert(["r0", "r1", "r2", "r3"], arrays[layout])
    assert vectors_of(index, ["r0", "r1", "r2", "r3"]) == {f"r{i}": rows[i].tolist() for i in range(4)}


@pytest.mark.parametrize("ids, stored", [
    (np.array([7, 12], dtype=np.int64), ["12", "7"]),
    (np.array([3, -4], dtype=np.int32), ["-4", "3"]),
    (np.array(["a", "été"]), ["a", "été"]),
    (np.array([b"a", b"\xc3\xa9t\xc3\xa9"]), ["a", "été"]),
    (np.array(["a", b"b", 5], dtype=object), ["5", "a", "b"]),
    (np.array([1.5, 2.0]), ["1.5", "2.0"]),
], ids=["int64", "int32", "str", "bytes", "object", "float"])
def test_id_arrays(index, ids, stored):
    index.upsert(ids, np.ones((len(ids), 3), dtype=np.float32))
    assert sorted(index.list_ids()) == stored


@pytest.mark.parametrize("ids, message", [
    (np.array(["a", None], dtype=object), "ids[1] must be a str, bytes or number, not NoneType."),
    (np.array([b"\xfe"]), "The ID at position 0 is not valid UTF-8 text."),
], ids=["None", "non-UTF-8 bytes"])
def test_id_array_elements_that_name_no_identifier(index, ids, message):
    """Such elements used to be stored under their repr ("None", "b'\\xfe'"): an identifier
    that nobody gave, and that get and delete with the given one never reach."""
    with pytest.raises(ValueError) as error:
        index.upsert(ids, np.ones((len(ids), 3), dtype=np.float32))
    assert str(error.value) == message
    assert index.get_num_vectors() == 0


def test_embedding_one_text_and_a_batch(memory_client, fake_embeddings):
    index = memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat(), embedding_model="fake-5")
    index.upsert([{"id": "one", "contents": "first text"}])
    index.upsert([{"id": "two", "contents": "second"}, {"id": "vec", "vector": [1, 2, 3, 4, 5]},
                  {"id": "three", "contents": "third"}])
    encodes = [call for call in fake_embeddings.CALLS if call[0] == "encode"]
    assert encodes == [("encode", "first text", {"convert_to_numpy": True}),
                       ("encode", ["second", "third"], {"convert_to_numpy": True})]
    stored = vectors_of(index, ["one", "two", "three", "vec"])
    assert stored["vec"] == [1, 2, 3, 4, 5]
    assert all(len(vector) == 5 for vector in stored.values())
    # The stored text is the contents, and the vector is the model's embedding of it.
    assert index.get(["two"], include=["contents"])[0]["contents"] == b"second"
    assert index.query(query_contents="third", top_k=1)[0]["id"] == "three"


@pytest.mark.parametrize("model, items, message", [
    ("short-4", [{"id": "a", "contents": "x"}, {"id": "b", "contents": "y"}],
     "Mismatch between number of embeddings returned and texts provided."),
    ("answerless-4", [{"id": "a", "vector": [1, 2, 3, 4]}, {"id": "b", "contents": "y"}],
     "Failed to process batch embeddings: the embedding of items[1]['contents'] must be a sequence of numbers, "
     "not NoneType."),
], ids=["rows missing", "one text, no vector"])
def test_embedding_failures(memory_client, fake_embeddings, model, items, message):
    index = memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat(), embedding_model=model)
    with pytest.raises(ValueError) as error:
        index.upsert(items)
    assert str(error.value) == message
    assert index.get_num_vectors() == 0


def test_batch_embedding_of_another_float_type_is_converted(memory_client, fake_embeddings):
    index = memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat(), embedding_model="double-4")
    index.upsert([{"id": "a", "contents": "x"}, {"id": "b", "contents": "y"}])
    assert [len(v) for v in vectors_of(index, ["a", "b"]).values()] == [4, 4]


def test_embedding_without_the_package(memory_client, fake_embeddings, monkeypatch):
    index = memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat(), embedding_model="fake-4")
    monkeypatch.setitem(__import__("sys").modules, "sentence_transformers", None)
    with pytest.raises(ValueError, match="pip install zelvordb-core\\[embeddings\\]"):
        index.upsert([{"id": "a", "contents": "x"}])
