import ctypes
import decimal
import gc
import subprocess
import sys
import weakref

import numpy as np
import pytest

import razizozo_rezo as rr
from conftest import KEY, make_client, unique_name

DEFAULT_CONFIG = {"dimension": 0, "metric": "euclidean", "index_type": "ivfsq", "n_lists": 1,
                  "pq_dim": 0, "pq_bits": 0, "sq_bits": 16}


@pytest.mark.parametrize("key", [
    KEY,
    list(KEY),
    tuple(KEY),
    bytearray(KEY),
    np.frombuffer(KEY, dtype=np.uint8),
    np.arange(1, 33, dtype=np.int64),
], ids=["bytes", "list", "tuple", "bytearray", "numpy uint8", "numpy int64"])
def test_index_key_forms(memory_client, key):
    index = memory_client.create_index(unique_name(), key)
    assert index.index_config() == DEFAULT_CONFIG


@pytest.mark.parametrize("key, message", [
    (bytes(31), "index_key must be exactly 32 bytes"),
    (bytes(33), "index_key must be exactly 32 bytes"),
    (list(range(31)), "index_key must be exactly 32 elements"),
    (tuple(range(33)), "index_key must be exactly 32 elements"),
    (bytearray(31), "index_key must be exactly 32 elements"),
    (np.ones(33, dtype=np.uint8), "index_key must be exactly 32 elements"),
    (None, "index_key must be bytes, list, tuple, or array-like object with 32 elements"),
    (7, "index_key must be bytes, list, tuple, or array-like object with 32 elements"),
    (bytes(32), "Index key cannot be an empty array."),
], ids=["31 bytes", "33 bytes", "list of 31", "tuple of 33", "bytearray of 31", "numpy of 33", "None", "int",
        "all zero"])
def test_index_key_refusals(memory_client, key, message):
    with pytest.raises(ValueError) as error:
        memory_client.create_index(unique_name(), key)
    assert str(error.value) == message


@pytest.mark.parametrize("key, message", [
    ([7] * 31 + [256], "index_key[31] must be an integer from 0 to 255, not 256."),
    ((-1,) + (7,) * 31, "index_key[0] must be an integer from 0 to 255, not -1."),
    ([1.5] * 32, "index_key[0] must be an integer from 0 to 255, not float."),
    ("k" * 32, "index_key[0] must be an integer from 0 to 255, not str."),
    (np.array([7] * 5 + [300] + [7] * 26), "index_key[5] must be an integer from 0 to 255, not 300."),
    # Numbers that int() would cut to a byte, silently making another key than given.
    (np.full(32, 7.9, dtype=np.float32), "index_key[0] must be an integer from 0 to 255, not numpy.float32."),
    ([7] * 31 + [decimal.Decimal("7.5")], "index_key[31] must be an integer from 0 to 255, not decimal.Decimal."),
], ids=["256", "negative", "floats", "str", "numpy 300", "numpy float32", "Decimal"])
def test_key_elements_that_are_no_bytes(memory_client, key, message):
    with pytest.raises(ValueError) as error:
        memory_client.create_index(unique_name(), key)
    assert str(error.value) == message
    # load_index keeps conversion failures as RuntimeError.
    with pytest.raises(RuntimeError) as error:
        memory_client.load_index(unique_name(), key)
    assert str(error.value) == message


@pytest.mark.parametrize("logger, message", [
    (5, "logger must be Logger.instance() or None, not int."),
    ("error", "logger must be Logger.instance() or None, not str."),
])
def test_logger_that_is_no_logger(memory_client, logger, message):
    with pytest.raises(ValueError) as error:
        memory_client.create_index(unique_name(), KEY, logger=logger)
    assert str(error.value) == message
    with pytest.raises(RuntimeError) as error:
        memory_client.load_index(unique_name(), KEY, logger=logger)
    assert str(error.value) == message


def test_key_length_error_from_getitem_object_propagates(memory_client):
    class Broken:
        def __len__(self):
            raise KeyError("no length")

        def __getitem__(self, i):
            return 1

    with pytest.raises(KeyError):
        memory_client.create_index(unique_name(), Broken())


@pytest.mark.parametrize("metric, expected", [(None, "euclidean"), ("cosine", "cosine"),
                                              ("squared_euclidean", "squared_euclidean")])
def test_metric_names(memory_client, metric, expected):
    index = memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat(8), metric=metric)
    assert (index.metric, index.index_type(), index.dimension) == (expected, "ivfflat", 8)


@pytest.mark.parametrize("metric", ["Cosine", "EUCLIDEAN", " cosine", ""])
def test_unknown_metric_names(memory_client, metric):
    with pytest.raises(ValueError) as error:
        memory_client.create_index(unique_name(), KEY, metric=metric)
    assert str(error.value) == f"Invalid distance metric: {metric}"


def test_index_config_dict_key_order(memory_client):
    index = memory_client.create_index(unique_name(), KEY, rr.IndexIVFPQ(16, 4, 6), metric="cosine")
    assert list(index.index_config().items()) == [
        ("dimension", 16), ("metric", "cosine"), ("index_type", "ivfpq"), ("n_lists", 1),
        ("pq_dim", 4), ("pq_bits", 6), ("sq_bits", 0)]
    flat = memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat())
    assert [flat.index_config()[k] for k in ("pq_dim", "pq_bits", "sq_bits")] == [0, 0, 0]


def test_embedding_model_sets_the_dimension_and_leaves_the_callers_config(memory_client, fake_embeddings):
    config = rr.IndexIVFPQ(pq_dim=8)
    index = memory_client.create_index(unique_name(), KEY, config, embedding_model="fake-48", metric="cosine")
    assert index.index_config() == {"dimension": 48, "metric": "cosine", "index_type": "ivfpq", "n_lists": 1,
                                    "pq_dim": 8, "pq_bits": 8, "sq_bits": 0}
    assert (config.dimension, config.pq_dim()) == (0, 8)
    assert fake_embeddings.CALLS == [("load", "fake-48")]

    default = memory_client.create_index(unique_name(), KEY, embedding_model="fake-24")
    assert default.index_config() == dict(DEFAULT_CONFIG, dimension=24)


@pytest.mark.parametrize("model, message", [
    ("broken-8", "Failed to load embedding model: OSError: no model named broken-8"),
    ("shapeless-8", "Unable to determine embedding dimension for model: shapeless-8"),
    ("odd-eight", "The embedding dimension of model odd-eight is no 32-bit integer: 'eight'."),
    ("wide-4294967296", "The embedding dimension of model wide-4294967296 is no 32-bit integer: 4294967296."),
])
def test_embedding_model_failures(memory_client, fake_embeddings, capfd, model, message):
    with pytest.raises(ValueError) as error:
        memory_client.create_index(unique_name(), KEY, embedding_model=model)
    assert str(error.value) == message


def test_embedding_model_without_the_package(memory_client, no_embeddings):
    with pytest.raises(ValueError) as error:
        memory_client.create_index(unique_name(), KEY, embedding_model="any-model")
    assert str(error.value) == ("To use automatic embedding functionality, please install the required "
                                "dependency: pip install zelvordb-core[embeddings]")
    # An empty model name is no model.
    assert memory_client.create_index(unique_name(), KEY, embedding_model="").dimension == 0


def test_client_settings():
    configs = [rr.DBConfig("memory") for _ in range(3)]
    plain = rr.Client("k", *configs, cpu_threads=None, gpu_config=None)
    assert (plain.get_cpu_threads(), plain.is_gpu_enabled(), plain.get_gpu_config()) == (0, False, rr.GPUConfig())
    gpu = rr.Client("k", *configs, gpu_config=rr.GPUConfig(train=True))
    assert gpu.is_gpu_enabled() and gpu.get_gpu_config() == rr.GPUConfig(train=True)
    assert "gpu_config: razizozo_rezo.GPUConfig | None = GPUConfig(upsert=False, train=False, query=False)" in (
        rr.Client.__init__.__doc__)


@pytest.mark.parametrize("arguments", [
    dict(cpu_threads=1.5), dict(cpu_threads=2**31), dict(gpu_config=1), dict(index_location="memory"),
])
def test_client_argument_types(arguments):
    values = dict(api_key="k", index_location=rr.DBConfig("memory"), config_location=rr.DBConfig("memory"),
                  items_location=rr.DBConfig("memory"))
    with pytest.raises(TypeError):
        rr.Client(**{**values, **arguments})


def make_client_with_threads(threads):
    return rr.Client("k", *[rr.DBConfig("memory") for _ in range(3)], cpu_threads=threads)


@pytest.mark.parametrize("threads", [1025, 20_000, 100_000, 2**31 - 1])
def test_client_refuses_more_cpu_threads_than_openmp_can_start(threads):
    with pytest.raises(ValueError) as error:
        make_client_with_threads(threads)
    assert str(error.value) == f"cpu_threads must be at most 1024, got {threads}."


def test_client_takes_cpu_threads_up_to_1024():
    # Negative and zero counts leave the process default alone, so this process can try them.
    assert [make_client_with_threads(n).get_cpu_threads() for n in (-2**31, -1, 0)] == [-2**31, -1, 0]
    # The largest count changes the whole process's OpenMP teams, so it runs in its own.
    script = """
import numpy as np, razizozo_rezo as rr
client = rr.Client("k", *[rr.DBConfig("memory") for _ in range(3)], cpu_threads=1024)
index = client.create_index("wide", bytes(range(1, 33)), rr.IndexIVFFlat(4))
vectors = np.eye(4, dtype=np.float32).repeat(500, axis=0)
index.upsert([str(i) for i in range(len(vectors))], vectors)
print(client.get_cpu_threads(), len(index.query(vectors[:64], top_k=3)))
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stdout.split()) == (0, ["1024", "64"]), result.stderr[-2000:]


def test_cpu_threads_hold_for_calls_from_another_thread():
    # OpenMP keeps a thread count per thread: a Python thread other than the client's maker
    # started a full team for its upsert and query. In a process of its own, as the count
    # holds for the whole process.
    script = """
import os, threading, numpy as np, razizozo_rezo as rr
client = rr.Client("k", *[rr.DBConfig("memory") for _ in range(3)], cpu_threads=1)
index = client.create_index("threads", bytes(range(1, 33)), rr.IndexIVFFlat(16))
rng = np.random.default_rng(0)
started = []
def work():
    before = len(os.listdir("/proc/self/task"))
    index.upsert([str(i) for i in range(3000)], rng.random((3000, 16), dtype=np.float32))
    index.query(rng.random((64, 16), dtype=np.float32), top_k=5)
    started.append(len(os.listdir("/proc/self/task")) - before)
worker = threading.Thread(target=work)
worker.start()
worker.join()
print(started[0])
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stdout.split()) == (0, ["0"]), result.stderr[-2000:]


def test_working_directory_is_accepted(tmp_path):
    rr.set_working_dir(str(tmp_path))
    try:
        assert make_client("memory").get_cpu_threads() == 0
    finally:
        rr.set_working_dir("")


def test_load_index_refuses_memory(memory_client):
    name = unique_name()
    memory_client.create_index(name, KEY)
    with pytest.raises(ValueError):
        memory_client.load_index(name, KEY)


def test_load_index_reopens_a_rocksdb_index(rocksdb_client, tmp_path):
    created = rocksdb_client.create_index("stored", KEY, rr.IndexIVFSQ(6, 8), metric="squared_euclidean")
    del created
    gc.collect()
    reopened = make_client("rocksdb", tmp_path).load_index("stored", list(KEY))
    assert reopened.index_name() == "stored"
    assert reopened.index_config() == {"dimension": 6, "metric": "squared_euclidean", "index_type": "ivfsq",
                                       "n_lists": 1, "pq_dim": 0, "pq_bits": 0, "sq_bits": 8}
    with pytest.raises(RuntimeError):
        rocksdb_client.load_index("never-created", KEY)


def example_statements(doc):
    return [line.strip()[len(">>> "):] for line in doc.splitlines() if line.strip().startswith(">>> ")]


def test_create_and_load_index_examples_run(rocksdb_client):
    namespace = {"client": rocksdb_client, **vars(rr)}
    for statement in example_statements(rr.Client.create_index.__doc__) + example_statements(
            rr.Client.load_index.__doc__):
        exec(statement, namespace)
    assert sorted(rocksdb_client.list_indexes()) == ["docs", "docs2", "docs3"]
    assert namespace["index"].index_name() == "docs"


def test_index_keeps_its_client_alive():
    client = make_client("memory")
    gone = weakref.ref(client)
    index = client.create_index(unique_name(), KEY, rr.IndexIVFFlat(2))
    del client
    gc.collect()
    assert gone() is not None
    index.upsert([{"id": "x", "vector": [1.0, 2.0]}])
    assert index.get_num_vectors() == 1
    del index
    gc.collect()
    assert gone() is None


class ClientKeepingItsIndex(rr.Client):
    def __init__(self, folder):
        super().__init__("test-api-key", *[rr.DBConfig("rocksdb", connection_string=str(folder)) for _ in range(3)])
        self.index = self.create_index("kept", KEY, rr.IndexIVFFlat(2))


def test_a_client_holding_its_own_index_is_collected(tmp_path):
    # The index's reference to its client was hidden from the garbage collector, so this cycle
    # was never freed and the folder stayed locked for every other process.
    client = ClientKeepingItsIndex(tmp_path)
    gone = weakref.ref(client)
    del client
    gc.collect()
    assert gone() is None
    script = (f"import razizozo_rezo as rr; location = rr.DBConfig('rocksdb', connection_string={str(tmp_path)!r}); "
              "print(rr.Client('k', location, location, location).list_indexes())")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "['kept']", result.stderr


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_bytes_in_use():
    """What the C allocator has handed out and not had back (glibc's mallinfo2)."""
    mallinfo2 = ctypes.CDLL("libc.so.6").mallinfo2
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def test_short_lived_memory_clients_leave_nothing_behind():
    # Each used to leave its index's cached quantizers in the process for good (64 KiB even
    # untrained), though nothing could reach that index any more.
    def use_one():
        index = make_client("memory").create_index("short-lived", KEY, rr.IndexIVFFlat(2))
        index.upsert([{"id": "a", "vector": [1.0, 2.0]}])

    for _ in range(20):
        use_one()
    before = heap_bytes_in_use()
    for _ in range(200):
        use_one()
    assert heap_bytes_in_use() - before < 4 << 20


# In a child process: a call whose arguments do not convert made no index, so nothing may be
# kept alive by it (with pybind11 3.1 a keep-alive call policy ran on the failed call's
# placeholder result and crashed the process).
ARGUMENTS_THAT_DO_NOT_CONVERT = """
import razizozo_rezo as rr
client = rr.Client("k", *[rr.DBConfig("memory") for _ in range(3)])
key = bytes(range(1, 33))
calls = [
    lambda: client.create_index(5, key),
    lambda: client.create_index("\\ud800", key),
    lambda: client.create_index("x", key, index_config="ivfflat"),
    lambda: client.create_index("x", key, embedding_model=1),
    lambda: client.create_index("x", key, metric=1),
    lambda: client.load_index(None, key),
]
for call in calls:
    try:
        call()
        print("accepted")
    except TypeError:
        print("TypeError")
"""


def test_create_and_load_index_refuse_arguments_that_do_not_convert():
    result = subprocess.run([sys.executable, "-c", ARGUMENTS_THAT_DO_NOT_CONVERT], capture_output=True, text=True,
                            timeout=60)
    assert (result.returncode, result.stdout.split()) == (0, ["TypeError"] * 6), result.stderr[-2000:]

# Queries of one index run without the GIL while the main thread creates, fills and deletes
# other indexes of the same client; a plain memory client lets the same name be created again,
# so those writes also reach the very key spaces being read.
INDEXES_OF_ONE_CLIENT_AT_ONCE = """
import sys, threading, numpy as np, razizozo_rezo as rr
sys.setswitchinterval(1e-6)
KEY = bytes(range(1, 33))
client = rr.Client("k", *[rr.DBConfig("memory") for _ in range(3)])
ids = [str(i) for i in range(200)]
vectors = np.random.default_rng(0).random((200, 8), dtype=np.float32)
reader = client.create_index("shared", KEY, rr.IndexIVFFlat(8))
reader.upsert(ids, vectors)
stop = threading.Event()
def query():
    while not stop.is_set():
        reader.query(vectors[:4], top_k=5)
threads = [threading.Thread(target=query) for _ in range(3)]
for thread in threads:
    thread.start()
try:
    for round in range(100):
        other = client.create_index(f"other-{round}", KEY, rr.IndexIVFFlat(8))
        other.upsert(ids[:2], vectors[:2])
        other.delete_index()
        again = client.create_index("shared", KEY, rr.IndexIVFFlat(8))
        again.upsert(ids, vectors)
        again.delete_index()
finally:
    stop.set()
    for thread in threads:
        thread.join()
print("done")
"""


def test_indexes_of_one_memory_client_used_from_several_threads():
    result = subprocess.run([sys.executable, "-c", INDEXES_OF_ONE_CLIENT_AT_ONCE], capture_output=True, text=True,
                            timeout=300)
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr[-2000:]


def test_list_indexes(tmp_path):
    rocksdb = make_client("rocksdb", tmp_path)
    assert rocksdb.list_indexes() == []
    for name in ("first", "second"):
        rocksdb.create_index(name, KEY)
    assert sorted(rocksdb.list_indexes()) == ["first", "second"]

    shared = make_client("threadsafememory")
    names = {unique_name("listed") for _ in range(2)}
    for name in names:
        shared.create_index(name, KEY)
    assert names <= set(shared.list_indexes())
    # A plain memory client lists the process-wide thread-safe memory configuration store.
    assert names <= set(make_client("memory").list_indexes())


@pytest.mark.parametrize("bad_name, message", [
    (b"bad\xff", "Index name must be valid UTF-8 text."),
    ("tenant\x00alpha", "Index name cannot contain a NUL character."),
], ids=["not UTF-8", "NUL"])
def test_index_names_that_could_not_be_listed_or_stored(tmp_path, bad_name, message):
    client = make_client("rocksdb", tmp_path)
    client.create_index("good", KEY)
    with pytest.raises(ValueError, match=f"^{message}$"):
        client.create_index(bad_name, KEY)
    assert client.list_indexes() == ["good"]


@pytest.mark.parametrize("location, connection, text", [
    ("postgres", "host=127.0.0.1 port=1 connect_timeout=5", "Postgres connection error"),
    ("redis", "host:127.0.0.1,port:1,db:0", "Failed to connect to Redis"),
])
def test_remote_locations_reach_their_stores(location, connection, text):
    # Port 1 on the loopback refuses at once: the error is the store's own, so the module made
    # the remote kinds known to the store factory.
    config = rr.DBConfig(location, table_name="items", connection_string=connection)
    with pytest.raises(RuntimeError) as error:
        rr.Client("k", config, config, config)
    assert str(error.value).startswith(text)
