"""Processes forked from one that has used the library (multiprocessing's "fork" workers) run
its parallel steps, through the index objects they inherit and through clients of their own."""
import os
import subprocess
import sys

FORKED_WORKER = """
import multiprocessing, queue
import numpy as np
import razizozo_rezo as rr

def client():
    location = rr.DBConfig("memory")
    return rr.Client("k", location, location, location)

key = bytes(range(1, 33))
rng = np.random.default_rng(0)
vectors = rng.normal(size=(6_000, 8)).astype(np.float32)
index = client().create_index("inherited", key, rr.IndexIVFFlat(8))
index.upsert([str(i) for i in range(len(vectors))], vectors)
index.train(n_lists=16)
index.query(vectors[:4], top_k=1)  # parallel steps with a team of this thread's

def work(results):
    own = client().create_index("own", key, rr.IndexIVFFlat(8))
    own.upsert([str(i) for i in range(len(vectors))], vectors)
    own.train(n_lists=16)
    index.upsert([{"id": "new", "vector": [9.0] * 8}])
    results.put([index.query([9.0] * 8, top_k=1)[0]["id"], own.query(vectors[7], top_k=1)[0]["id"]])

context = multiprocessing.get_context("fork")
results = context.Queue()
worker = context.Process(target=work, args=(results,))
worker.start()
try:
    print(results.get(timeout=120))
except queue.Empty:
    print("no answer")
finally:
    worker.kill()
    worker.join()
"""


def test_a_forked_worker_uses_inherited_and_own_indexes():
    # The parent's calls ran OpenMP teams of two threads on its main thread, whose copy in the
    # worker waited at its first parallel step for workers that stayed in the parent.
    run = subprocess.run([sys.executable, "-c", FORKED_WORKER], capture_output=True, text=True, timeout=300,
                         env={**os.environ, "OMP_NUM_THREADS": "2"})
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split("\n")[0] == "['new', '7']", run.stdout
