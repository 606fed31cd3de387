"""What the Python binding adds to the index front: the same workload through the module and
through bench_index_front (C++), on the same data, side by side.

    PYTHONPATH=build-bench/python .venv/bin/python bench/python/binding_overhead.py \
        [--build-dir build-bench] [--items 100000] [--queries 1000] [--singles 50] [--rounds 3]

Both sides use an IVFFLAT index in process memory: upsert in batches of 10,000 (C++: ids and
an Array2D; Python: a list of str ids and a float32 array, and the list-of-dicts form for
reference), training, one batch of queries, and queries one at a time. Every timed figure is
the best of three runs. The two sides take turns, C++ then Python, for a few rounds, and each
figure is the best over the rounds: on a shared machine whose load drifts, sides measured
minutes apart would compare the load, not the binding.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import razizozo_rezo as rr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from bench_measures import REPEATS, best_wall, load_average  # noqa: E402

BATCH = 10_000


def clustered(rows, dim):
    rng = np.random.default_rng(42)
    centres = rng.normal(size=(200, dim)).astype(np.float32)
    return (centres[rng.integers(0, 200, rows)] + 0.35 * rng.normal(size=(rows, dim))).astype(np.float32)


def run_cpp(args, data):
    program = os.path.join(args.build_dir, "bench", "python", "bench_index_front")
    with tempfile.NamedTemporaryFile(suffix=".f32") as file:
        data.tofile(file.name)
        output = subprocess.run(
            [program, "--data", file.name, "--items", str(args.items), "--queries", str(args.queries),
             "--singles", str(args.singles), "--dim", str(args.dim), "--n-lists", str(args.n_lists),
             "--probes", str(args.probes), "--top-k", str(args.top_k)],
            check=True, capture_output=True, text=True).stdout
    print(output, end="")
    figures = {}
    for line in output.splitlines():
        name, _, value = line.partition(" ")
        try:
            figures[name] = float(value)
        except ValueError:
            pass
    return figures


def run_python(args, items, queries):
    memory = rr.DBConfig("memory")
    client = rr.Client("bench", memory, memory, memory)
    key = bytes([7] * 32)
    ids = [str(i) for i in range(len(items))]
    made = []

    def upsert_arrays():
        index = client.create_index(f"bench-{len(made)}", key, rr.IndexIVFFlat(args.dim))
        made.append(index)
        for start in range(0, len(items), BATCH):
            index.upsert(ids[start:start + BATCH], items[start:start + BATCH])

    def upsert_dicts():
        index = client.create_index(f"dicts-{len(made)}", key, rr.IndexIVFFlat(args.dim))
        made.append(index)
        for start in range(0, len(items), BATCH):
            index.upsert([{"id": ids[i], "vector": items[i]} for i in range(start, min(start + BATCH, len(items)))])

    figures = {"upsert_items_per_s": len(items) / best_wall(upsert_arrays)}
    start = time.perf_counter()
    upsert_dicts()
    figures["upsert_dicts_items_per_s"] = len(items) / (time.perf_counter() - start)
    index = made[REPEATS - 1]
    for other in made[:REPEATS - 1] + made[REPEATS:]:
        other.delete_index()

    start = time.perf_counter()
    index.train(n_lists=args.n_lists)
    figures["train_s"] = time.perf_counter() - start

    options = dict(top_k=args.top_k, n_probes=args.probes)
    # The C++ side asks for distances only; query's default also fetches every result's metadata.
    same_work = dict(options, include=["distance"])
    singles = [queries[q % len(queries)] for q in range(args.singles)]
    figures["query_batch_per_s"] = len(queries) / best_wall(lambda: index.query(queries, **same_work))
    figures["query_metadata_batch_per_s"] = len(queries) / best_wall(lambda: index.query(queries, **options))
    figures["query_numpy_batch_per_s"] = len(queries) / best_wall(
        lambda: index.query_numpy(queries, batch=True, **options))
    figures["query_single_per_s"] = len(singles) / best_wall(lambda: [index.query(q, **same_work) for q in singles])
    figures["query_numpy_single_per_s"] = len(singles) / best_wall(
        lambda: [index.query_numpy(q, **options) for q in singles])
    index.delete_index()
    return figures


def keep_best(best, figures):
    """Each figure's best so far: the shortest duration, the highest rate."""
    for key, value in figures.items():
        better = min if key.endswith("_s") and not key.endswith("_per_s") else max
        best[key] = better(best.get(key, value), value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build-bench")
    parser.add_argument("--items", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=1_000)
    parser.add_argument("--singles", type=int, default=50)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--n-lists", type=int, default=256)
    parser.add_argument("--probes", type=int, default=16)
    parser.add_argument("--top-k", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.items < 10_000:
        # Fewer items are not trained, and the training row would compare two zero durations.
        parser.error("--items must be at least 10,000: an index with fewer items is not trained")

    data = clustered(args.items + args.queries, args.dim)
    items, queries = data[:args.items], data[args.items:]
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    cpp, python = {}, {}
    for _ in range(args.rounds):
        keep_best(cpp, run_cpp(args, data))
        keep_best(python, run_python(args, items, queries))
        print(f"round done, load average {load_average()}", flush=True)

    rows = [
        ("upsert, items/s (ids + float32 array)", "upsert_items_per_s", "upsert_items_per_s"),
        ("upsert, items/s (list of dicts)", "upsert_items_per_s", "upsert_dicts_items_per_s"),
        ("training, s", "train_s", "train_s"),
        ("batch query, queries/s (query)", "query_batch_per_s", "query_batch_per_s"),
        ("batch query, queries/s (query_numpy)", "query_batch_per_s", "query_numpy_batch_per_s"),
        ("batch query, queries/s (query, metadata)", "query_batch_per_s", "query_metadata_batch_per_s"),
        ("single query, queries/s (query)", "query_single_per_s", "query_single_per_s"),
        ("single query, queries/s (query_numpy)", "query_single_per_s", "query_numpy_single_per_s"),
    ]
    print(f"\n{'':40} {'C++':>12} {'Python':>12} {'binding adds':>13}")
    for label, cpp_key, python_key in rows:
        c, p = cpp[cpp_key], python[python_key]
        # Time per item: a rate falls when the binding adds time, a duration rises.
        added = (p / c - 1) if cpp_key == "train_s" else (c / p - 1)
        print(f"{label:40} {c:12,.1f} {p:12,.1f} {added:12.1%}")


if __name__ == "__main__":
    main()
