import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import razizozo_rezo as rr
from conftest import KEY, NOT_CONNECTED, clustered, make_client, unique_name


@pytest.mark.parametrize("include, keys", [
    (["vector", "contents", "metadata"], ["id", "vector", "contents", "metadata"]),
    (["metadata", "contents"], ["id", "metadata", "contents"]),
    (["contents", "vector"], ["id", "contents", "vector"]),
    (["vector", "vector"], ["id", "vector"]),
    (["distance"], ["id"]),
    ([], ["id"]),
])
def test_get_include(flat_index, include, keys):
    items = flat_index.get(["a", "b", "c"], include=include)
    assert sorted(item["id"] for item in items) == ["a", "b", "c"]
    assert all(list(item) == keys for item in items)


def test_get_metadata_only_skips_items_without_metadata(flat_index):
    items = flat_index.get(["a", "b", "c"], include=["metadata"])
    assert sorted((item["id"], list(item)) for item in items) == [("a", ["id", "metadata"]), ("c", ["id", "metadata"])]
    items = flat_index.get(["a", "b", "c"], include=["contents"])
    assert sorted(item["id"] for item in items) == ["a", "b"]
    # The docstring warns of it: a caller must not read a missing dict as a missing item.
    assert "leaves out the items stored without metadata" in " ".join(rr.EncryptedIndex.get.__doc__.split())


def test_get_values(flat_index):
    items = {item["id"]: item for item in flat_index.get(["c", "a", "b", "missing"])}
    assert set(items) == {"a", "b", "c"}
    assert items["a"] == {"id": "a", "vector": [1.0, 0.0, 0.0, 0.0], "contents": b"alpha",
                          "metadata": {"n": 1, "tag": "x"}}
    assert items["b"]["contents"] == b"\x00beta" and items["b"]["metadata"] == {}
    assert items["c"]["contents"] == b"" and items["c"]["metadata"] == {"n": 3}
    assert flat_index.get([]) == []


def test_delete_counts_and_listing(flat_index):
    assert sorted(flat_index.list_ids()) == ["a", "b", "c"]
    flat_index.delete(["b"])
    flat_index.delete([])
    assert sorted(flat_index.list_ids()) == ["a", "c"]
    assert [item["id"] for item in flat_index.get(["b"])] == []
    # Positions handed out, not live items: deleting does not lower the count, re-adding raises it.
    assert flat_index.get_num_vectors() == 3
    flat_index.upsert([{"id": "a", "vector": [2, 0, 0, 0]}])
    assert flat_index.get_num_vectors() == 4


def test_readers(flat_index):
    assert (flat_index.is_trained(), flat_index.n_lists, flat_index.dimension, flat_index.metric,
            flat_index.index_type()) == (False, 1, 4, "euclidean", "ivfflat")
    assert flat_index.index_name().startswith("index-")


@pytest.mark.parametrize("call, exception", [
    (lambda i: i.index_type(), RuntimeError),
    (lambda i: i.index_config(), RuntimeError),
    (lambda i: i.n_lists, RuntimeError),
    (lambda i: i.dimension, RuntimeError),
    (lambda i: i.metric, RuntimeError),
    (lambda i: i.get_num_vectors(), RuntimeError),
    (lambda i: i.delete(["a"]), RuntimeError),
    (lambda i: i.delete_index(), RuntimeError),
    (lambda i: i.list_ids(), ValueError),
    (lambda i: i.upsert([{"id": "z", "vector": [1, 2, 3, 4]}]), ValueError),
    (lambda i: i.upsert([{"id": "z", "contents": "text"}]), ValueError),
    (lambda i: i.query([1, 2, 3, 4]), ValueError),
    (lambda i: i.query(query_contents="text"), ValueError),
], ids=["index_type", "index_config", "n_lists", "dimension", "metric", "get_num_vectors", "delete",
        "delete_index", "list_ids", "upsert", "upsert contents", "query", "query contents"])
def test_after_delete_index(flat_index, call, exception):
    flat_index.delete_index()
    assert (flat_index.is_trained(), flat_index.index_name()) == (False, "")
    with pytest.raises(exception) as error:
        call(flat_index)
    assert str(error.value) == NOT_CONNECTED


def test_delete_index_of_a_deleted_index_spares_the_index_made_again_under_another_key(tmp_path):
    client = make_client("rocksdb", tmp_path)
    first = client.create_index("shared", KEY, rr.IndexIVFFlat(4))
    stale = client.load_index("shared", KEY)
    first.delete_index()
    other_key = bytes(range(2, 34))
    client.create_index("shared", other_key, rr.IndexIVFFlat(4)).upsert(["b"], np.ones((1, 4), dtype=np.float32))
    with pytest.raises(RuntimeError, match="^The configuration of index shared does not open under this key"):
        stale.delete_index()
    assert client.list_indexes() == ["shared"]
    assert client.load_index("shared", other_key).list_ids() == ["b"]


def test_threads_sharing_one_index(memory_client):
    index = memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat(8))
    failures = []

    def work(worker):
        try:
            rng = np.random.default_rng(worker)
            for round_ in range(6):
                ids = [f"{worker}-{round_}-{i}" for i in range(10)]
                index.upsert(ids, rng.normal(size=(10, 8)).astype(np.float32))
                index.query(rng.normal(size=(2, 8)).astype(np.float32), top_k=3)
                index.query_numpy(rng.normal(size=8).astype(np.float32), top_k=3)
                assert sorted(item["id"] for item in index.get(ids[:2], include=[])) == ids[:2]
                index.get_num_vectors()
                index.dimension
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert index.get_num_vectors() == 4 * 6 * 10


CONTENDED_QUERIES_AFTER_A_SUBINTERPRETER = """
import threading
import _xxsubinterpreters
import numpy as np
import razizozo_rezo as rr
_xxsubinterpreters.destroy(_xxsubinterpreters.create())
client = rr.Client("k", *[rr.DBConfig("memory") for _ in range(3)])
index = client.create_index("contended", bytes(range(1, 33)), rr.IndexIVFFlat(16))
rng = np.random.default_rng(0)
index.upsert([str(i) for i in range(20_000)], rng.normal(size=(20_000, 16)).astype(np.float32))
queries = rng.normal(size=(50, 16)).astype(np.float32)
def search():
    for _ in range(10):
        index.query(queries, top_k=5)
        index.query_numpy(queries, top_k=5, batch=True)
threads = [threading.Thread(target=search) for _ in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("done")
"""


def test_contended_searches_in_a_process_that_made_a_subinterpreter():
    """Once a process has made a subinterpreter, PyGILState_Check answers yes on every thread:
    a search that found its index busy took that for holding the GIL, released a GIL it did
    not hold, and Python ended the process."""
    result = subprocess.run([sys.executable, "-c", CONTENDED_QUERIES_AFTER_A_SUBINTERPRETER], capture_output=True,
                            text=True, timeout=300)
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr[-2000:]
