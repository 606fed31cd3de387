"""A process that ends while its threads still hold or use indexes exits cleanly, and what it
wrote is there afterwards."""
import subprocess
import sys

from conftest import KEY, make_client

IDLE_WORKER = """
import queue, sys, threading
import razizozo_rezo as rr
location = rr.DBConfig("rocksdb", connection_string=sys.argv[1])
index = rr.Client("k", location, location, location).create_index("idle", bytes(range(1, 33)), rr.IndexIVFFlat(2))
index.upsert([{"id": "a", "vector": [1, 2]}])
jobs = queue.Queue()

def worker(held=index):
    while True:
        jobs.get()

threading.Thread(target=worker, daemon=True).start()
"""


def run_and_exit(script, folder):
    run = subprocess.run([sys.executable, "-c", script, str(folder)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    return run


def test_exiting_while_a_daemon_thread_holds_an_index(tmp_path):
    # Python never frees what a daemon thread holds, so the database is still open at exit.
    run_and_exit(IDLE_WORKER, tmp_path)
    index = make_client("rocksdb", tmp_path).load_index("idle", KEY)
    assert index.get(["a"], include=["vector"]) == [{"id": "a", "vector": [1.0, 2.0]}]


BUSY_WORKERS = """
import sys, threading, time
import numpy as np
import razizozo_rezo as rr
location = rr.DBConfig("rocksdb", connection_string=sys.argv[1])
index = rr.Client("k", location, location, location).create_index("busy", bytes(range(1, 33)), rr.IndexIVFFlat(8))
rng = np.random.default_rng(0)
index.upsert([str(i) for i in range(12_000)], rng.normal(size=(12_000, 8)).astype(np.float32))

def search():
    while True:
        index.query(rng.normal(size=(4, 8)).astype(np.float32), top_k=3)
        index.query_numpy(rng.normal(size=(4, 8)).astype(np.float32), top_k=3, batch=True)

threading.Thread(target=lambda: index.train(n_lists=64, max_iters=300, tolerance=0), daemon=True).start()
for _ in range(2):
    threading.Thread(target=search, daemon=True).start()
time.sleep(0.3)
"""


def test_exiting_while_daemon_threads_train_and_search(tmp_path):
    # Calls running without the GIL end before the interpreter stops their threads: neither
    # a search coming back for the GIL nor a training still running is cut short.
    run_and_exit(BUSY_WORKERS, tmp_path)
    index = make_client("rocksdb", tmp_path).load_index("busy", KEY)
    assert index.is_trained() and len(index.list_ids()) == 12_000


EMBEDDING_WORKER = """
import sys, threading, time, types
import numpy as np

class SentenceTransformer:
    # Embeds in Python code that gives the GIL away every millisecond, as a real model does.
    def __init__(self, name):
        pass
    def get_sentence_embedding_dimension(self):
        return 4
    def encode(self, texts, **options):
        started.set()
        end = time.monotonic() + 0.3
        while time.monotonic() < end:
            time.sleep(0.001)
        return np.ones((len(texts), 4) if isinstance(texts, list) else 4, dtype=np.float32)

sys.modules["sentence_transformers"] = types.SimpleNamespace(SentenceTransformer=SentenceTransformer)
started = threading.Event()
import razizozo_rezo as rr
location = rr.DBConfig("rocksdb", connection_string=sys.argv[1])
client = rr.Client("k", location, location, location)
index = client.create_index("texts", bytes(range(1, 33)), rr.IndexIVFFlat(), embedding_model="slow")

def embed():
    n = 0
    while True:
        index.upsert([{"id": str(n), "contents": "text"}])
        index.query(query_contents="text", top_k=1)
        n += 1

threading.Thread(target=embed, daemon=True).start()
started.wait()
"""


def test_exiting_while_a_daemon_thread_runs_an_embedding_model(tmp_path):
    # The model's Python code gives the GIL away inside upsert and query; the exit waits for
    # those calls instead of ending the thread there, where the unwind released the calls'
    # Python objects without the GIL and crashed the process.
    run_and_exit(EMBEDDING_WORKER, tmp_path)
    index = make_client("rocksdb", tmp_path).load_index("texts", KEY)
    assert "0" in index.list_ids()


JOINED_WORKER = """
import atexit, sys, threading, time
stop = threading.Event()

def shutdown():
    time.sleep(0.2)  # other shutdown work; the worker starts further calls meanwhile
    stop.set()
    worker.join()

# Registered before the module's own exit hook, so it runs after it.
atexit.register(shutdown)
import razizozo_rezo as rr
location = rr.DBConfig("rocksdb", connection_string=sys.argv[1])
client = rr.Client("k", location, location, location)
index = client.create_index("joined", bytes(range(1, 33)), rr.IndexIVFFlat(2))
index.upsert([{"id": "a", "vector": [1, 2]}])
calls = [lambda: index.get(["a"]), index.list_ids, lambda: index.query([1, 2], top_k=1), client.list_indexes]

def work():
    while not stop.is_set():
        for call in calls:
            call()

worker = threading.Thread(target=work, daemon=True)
worker.start()
time.sleep(0.1)
"""


def test_an_exit_hook_joining_a_thread_that_keeps_calling(tmp_path):
    # A call the module's exit hook no longer waits for ends its thread quietly rather than
    # putting it to sleep, so an exit hook that runs later and joins that thread returns.
    run = run_and_exit(JOINED_WORKER, tmp_path)
    assert "Traceback" not in run.stderr
