"""Training and encrypted queries through the index front beside FAISS's IVF indexes on the
same data, in one table.

    .venv/bin/python bench/index/index_vs_faiss.py [--build-dir build-bench] [--n 200000]
        [--queries 1000] [--n-lists 2048] [--probes 8,16,32,64] [--pq-dim M] [--singles 200]
        [--types ivfflat,ivfpq] [--data real-text|blobs] [--base FILE.npy --query-file FILE.npy]

The data and settings are those of bench/search's comparison: the real-text set of bench/data
when it exists (else the blobs), 2,048 lists, n_probes 8 to 64, dimension / 8 sub-spaces.
Runs bench_index_vs_faiss (C++), which makes or reads the data and writes it, its query
results and its timings to a temporary folder; then trains and fills FAISS's IndexIVFFlat or
IndexIVFPQ (by_residual off, like this system's product quantizer) on the same vectors with
as many OpenMP threads as the C++ side had, searches the same queries at the same n_probes,
and scores both against the exact top 10 (FAISS's flat search). See bench/index/README.md.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

try:
    import faiss
except ImportError:
    sys.exit("index_vs_faiss.py needs PyPI's faiss-cpu in this Python (make bench installs it into .venv)")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from bench_measures import REPEATS, best_wall, load_average, loaded_libraries, recall  # noqa: E402

TOP_K = 10


def run_cpp(args, out):
    program = os.path.join(args.build_dir, "bench", "index", "bench_index_vs_faiss")
    command = [program, "--out", out, "--n", str(args.n), "--queries", str(args.queries),
               "--n-lists", str(args.n_lists), "--probes", args.probes, "--pq-dim", str(args.pq_dim),
               "--singles", str(args.singles), "--types", args.types]
    if args.base:
        command += ["--base", args.base, "--query-file", args.query_file]
    subprocess.run(command, check=True)
    with open(os.path.join(out, "results.json")) as file:
        return json.load(file)


def faiss_index(kind, dim, n_lists, pq_dim):
    # The Python wrapper keeps the coarse quantizer alive as long as the index.
    if kind == "ivfflat":
        return faiss.IndexIVFFlat(faiss.IndexFlatL2(dim), dim, n_lists)
    index = faiss.IndexIVFPQ(faiss.IndexFlatL2(dim), dim, n_lists, pq_dim, 8)
    index.by_residual = False
    return index


def run_faiss(kind, base, queries, truth, settings, n_singles):
    index = faiss_index(kind, base.shape[1], settings["n_lists"], settings["pq_dim"])
    start = time.perf_counter()
    index.train(base)
    trained = time.perf_counter()
    index.add(base)
    added = time.perf_counter()
    figures = {"train": trained - start, "add": added - trained, "batch": {}}
    for probes in settings["probes"]:
        index.nprobe = probes
        _, ids = index.search(queries, TOP_K)
        seconds = best_wall(lambda: index.search(queries, TOP_K))
        figures["batch"][probes] = (len(queries) / seconds, recall(ids, truth, TOP_K))
    index.nprobe = max(settings["probes"])
    singles = [queries[q:q + 1] for q in range(min(n_singles, len(queries)))]
    start = time.perf_counter()
    for query in singles:
        index.search(query, TOP_K)
    figures["single"] = (time.perf_counter() - start) / len(singles)
    return figures


def print_header(report):
    machine, settings = report["machine"], report["settings"]
    print(f"\ncpu: {machine['cpu']}; OpenMP threads: this system {machine['openmp_threads']}, "
          f"FAISS {faiss.omp_get_max_threads()}; OMP_WAIT_POLICY: {machine['omp_wait_policy']}")
    print(f"this system: {machine['build']}; BLAS {machine['blas']} (threads {machine['blas_threads']})")
    print(f"FAISS {faiss.__version__} (PyPI faiss-cpu), compile options: {faiss.get_compile_options().strip()}; "
          f"BLAS {', '.join(loaded_libraries('blas')) or 'none found'}")
    print(f"data: {report['data']}; {settings['n']} x {settings['dim']}, {settings['queries']} queries; "
          f"n_lists {settings['n_lists']}; IVFPQ {settings['pq_dim']} x 8 bits; top {TOP_K}; "
          f"{settings['metric']}; this system on RocksDB, encrypted; FAISS in memory")
    print(f"load average: C++ start {machine['load_average_start']}, C++ end {machine['load_average_end']}, "
          f"FAISS end {load_average()}")


def print_training(ours, theirs):
    print("\nTraining (seconds)")
    phases = ours["training"]["phases"]
    names = [p["phase"] for p in phases]
    print(f"{'index':8} " + " ".join(f"{n:>14.14}" for n in names) +
          f" {'total':>8} | {'FAISS train':>11} {'add':>7} {'total':>7} | {'x FAISS':>7} {'k-means x':>9}")
    total = ours["training"]["seconds"]
    kmeans = next(p["seconds"] for p in phases if p["phase"] == "k-means")
    faiss_total = theirs["train"] + theirs["add"]
    print(f"{ours['type']:8} " + " ".join(f"{p['seconds']:14.2f}" for p in phases) +
          f" {total:8.2f} | {theirs['train']:11.2f} {theirs['add']:7.2f} {faiss_total:7.2f} |"
          f" {total / faiss_total:7.2f} {kmeans / theirs['train']:9.2f}")
    print(f"{'':8} (upsert of every item before training, untrained: {ours['upsert_seconds']:.1f} s)")


def print_queries(ours, theirs, n_queries, truth, out):
    print(f"\nBatch of {n_queries} queries in one call (queries/s, best of {REPEATS}; recall@{TOP_K})")
    print(f"{'index':8} {'n_probes':>8} {'ours q/s':>10} {'FAISS q/s':>10} {'ours/FAISS':>10} "
          f"{'ours R':>7} {'FAISS R':>7}")
    for batch in ours["batch"]:
        ours_rate = n_queries / batch["seconds"]
        ours_recall = recall(np.load(os.path.join(out, batch["ids"])), truth, TOP_K)
        faiss_rate, faiss_recall = theirs["batch"][batch["n_probes"]]
        print(f"{ours['type']:8} {batch['n_probes']:8} {ours_rate:10,.0f} {faiss_rate:10,.0f} "
              f"{ours_rate / faiss_rate:10.3f} {ours_recall:7.3f} {faiss_recall:7.3f}")
    for batch in ours["batch"]:
        print(f"  one more {ours['type']} batch at n_probes {batch['n_probes']}, logged (seconds): " +
              ", ".join(f"{p['phase']} {p['seconds']:.3f}" for p in batch["phases"]))


def print_single(ours, theirs):
    single = ours["single"]
    print(f"\nOne query per call, n_probes {single['n_probes']}, mean of {single['queries']} (milliseconds)")
    for phase in single["phases"]:
        print(f"  {phase['phase']:36} {1e3 * phase['seconds']:8.3f}")
    print(f"  {'total with phases logged':36} {1e3 * single['mean_seconds_logged']:8.3f}")
    print(f"  {'total, quiet':36} {1e3 * single['mean_seconds']:8.3f}   (FAISS: {1e3 * theirs['single']:.3f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build-bench")
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--queries", type=int, default=1_000)
    parser.add_argument("--n-lists", type=int, default=2_048)
    parser.add_argument("--probes", default="8,16,32,64")
    parser.add_argument("--pq-dim", type=int, default=0, help="sub-spaces; 0: dimension / 8")
    parser.add_argument("--singles", type=int, default=200)
    parser.add_argument("--types", default="ivfflat,ivfpq")
    parser.add_argument("--base", help="float32 .npy of the items (default: the blobs of bench/search)")
    parser.add_argument("--query-file", help="float32 .npy of the queries, with --base")
    parser.add_argument("--data", choices=["real-text", "blobs"],
                        help="default: real-text when bench/data/real-text exists, else blobs")
    args = parser.parse_args()
    if bool(args.base) != bool(args.query_file):
        # One without the other would give the two sides different queries.
        parser.error("--base and --query-file go together")
    real_text = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "real-text")
    if not args.base and args.data != "blobs" and os.path.exists(os.path.join(real_text, "base.npy")):
        args.base = os.path.join(real_text, "base.npy")
        args.query_file = os.path.join(real_text, "queries.npy")
    elif args.data == "real-text" and not args.base:
        sys.exit(f"no real-text set in {real_text}: make it with bench/data/make-real-text")

    with tempfile.TemporaryDirectory(prefix="zelvor_index_vs_faiss_") as out:
        report = run_cpp(args, out)
        base = np.load(args.base or os.path.join(out, "base.npy"))
        queries = np.load(args.query_file or os.path.join(out, "queries.npy"))
        faiss.omp_set_num_threads(report["machine"]["openmp_threads"])
        settings = report["settings"]

        exact = faiss.IndexFlatL2(base.shape[1])
        exact.add(base)
        _, truth = exact.search(queries, TOP_K)
        del exact

        results = [(ours, run_faiss(ours["type"], base, queries, truth, settings, args.singles)) for ours in report["types"]]
        print_header(report)
        for ours, theirs in results:
            print_training(ours, theirs)
        for ours, theirs in results:
            print_queries(ours, theirs, len(queries), truth, out)
        for ours, theirs in results:
            print(f"\n[{ours['type']}]", end="")
            print_single(ours, theirs)


if __name__ == "__main__":
    main()
