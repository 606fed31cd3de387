"""FAISS's side of bench_rank_vs_faiss, and the table of both sides.

    rank_vs_faiss.py DIR

DIR is what bench_rank_vs_faiss wrote: the base vectors and queries, the coarse centroids,
every vector's list, the product-quantizer codebooks, each probe's lists per query, this
system's timings and result ids. FAISS (PyPI's faiss-cpu) builds IndexIVFFlat,
IndexIVFScalarQuantizer (8-bit, no residual) and IndexIVFPQ (no residual) on the same
centroids, lists and codebooks, and ranks the same probed lists with search_preassigned, with
as many OpenMP (and so OpenBLAS) threads as this system had. Recall@10 of both sides is taken
against the exact neighbours, which FAISS's flat search finds (not timed).
"""

import os
import sys

import faiss
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from bench_measures import best_wall_and_cpu, load_average, loaded_libraries, recall  # noqa: E402

TOP_K = 10


def simd_level():
    try:
        return faiss.SIMDConfig.get_level_name()
    except AttributeError:
        return getattr(faiss.loader, "loaded", "unknown")


def build_indexes(out, kinds, base, centroids, assignment):
    dim, lists = base.shape[1], centroids.shape[0]
    quantizer = faiss.IndexFlatL2(dim)
    quantizer.add(centroids)
    indexes = {}
    for kind in kinds:
        if kind == "IVFFLAT":
            index = faiss.IndexIVFFlat(quantizer, dim, lists)
        elif kind == "IVFSQ8":
            index = faiss.IndexIVFScalarQuantizer(quantizer, dim, lists, faiss.ScalarQuantizer.QT_8bit,
                                                  faiss.METRIC_L2, False)
            index.train(base)  # the quantizer is trained: this trains the scalar range only
        else:
            codebooks = np.load(os.path.join(out, "pq_codebooks.npy"))
            m = codebooks.shape[0] // 256
            index = faiss.IndexIVFPQ(quantizer, dim, lists, m, 8)
            index.by_residual = False
            faiss.copy_array_to_vector(codebooks.ravel(), index.pq.centroids)
            index.is_trained = True
        index.add_core(base.shape[0], faiss.swig_ptr(base), None, faiss.swig_ptr(assignment))
        indexes[kind] = index
    return quantizer, indexes


def main():
    out = sys.argv[1]
    load = lambda name: np.load(os.path.join(out, name))
    base = np.ascontiguousarray(load("base.npy"))
    queries = np.ascontiguousarray(load("queries.npy"))
    centroids = np.ascontiguousarray(load("centroids.npy"))
    assignment = np.ascontiguousarray(load("assignment.npy").ravel().astype(np.int64))
    rows = []
    with open(os.path.join(out, "zelvor_timings.tsv")) as f:
        for line in f:
            kind, nprobe, threads, seconds, candidates, *cpu = line.rstrip("\n").split("\t")
            rows.append((kind, int(nprobe), int(threads), float(seconds), float(candidates),
                         float(cpu[0]) if cpu else float("nan")))
    kinds = [kind for kind in dict.fromkeys(row[0] for row in rows) if kind != "coarse probe"]

    faiss.omp_set_num_threads(os.cpu_count())
    exact = faiss.IndexFlatL2(base.shape[1])
    exact.add(base)
    _, truth = exact.search(queries, TOP_K)
    quantizer, indexes = build_indexes(out, [k.split()[0] for k in kinds], base, centroids, assignment)

    with open(os.path.join(out, "context.txt")) as f:
        sys.stdout.write(f.read())
    print(f"faiss: faiss-cpu {faiss.__version__}, SIMD level {simd_level()} "
          f"({faiss.get_compile_options().strip()}), BLAS loaded: {', '.join(os.path.basename(p) for p in loaded_libraries('blas')) or 'none'}")
    print(f"Load average before FAISS's runs: {load_average()}")
    print("Timed: ProbeCentroids vs IndexFlatL2.search over the centroids (coarse probe); RankIVF* vs "
          "search_preassigned over the same probed lists. ratio = zelvor q/s / faiss q/s (above 1: this "
          "system is faster); cpu ratio = the same from each side's process CPU time, which on a busy "
          "machine shows the cost of a run without the time it waited for a core\n")
    print(f"| {'kind':<12} | {'nprobe':>6} | {'threads':>7} | {'cand/query':>10} | {'zelvor q/s':>10} | "
          f"{'faiss q/s':>10} | {'ratio':>6} | {'cpu ratio':>9} | {'zelvor R':>8} | {'faiss R':>8} |")
    print("|" + "|".join("-" * w for w in (14, 8, 9, 12, 12, 12, 8, 11, 10, 10)) + "|")
    n = len(queries)
    for kind, nprobe, threads, seconds, candidates, cpu in rows:
        faiss.omp_set_num_threads(threads)
        lists = np.ascontiguousarray(load(f"probe_{nprobe}.npy").astype(np.int64))
        if kind == "coarse probe":
            theirs, their_cpu = best_wall_and_cpu(lambda: quantizer.search(queries, nprobe))
            our_recall = their_recall = ""
        else:
            index = indexes[kind.split()[0]]
            index.nprobe = nprobe
            # IndexIVF.search spreads the queries over the threads before it calls
            # search_preassigned, which alone runs them on one thread unless told to split them.
            index.parallel_mode = 3
            centre_distances = ((queries[:, None, :] - centroids[lists]) ** 2).sum(-1).astype(np.float32)
            result = {}

            def search():
                result["ids"] = index.search_preassigned(queries, TOP_K, lists, centre_distances)[1]

            theirs, their_cpu = best_wall_and_cpu(search)
            ours = load(f"ids_{kind.split()[0]}_{nprobe}_{threads}.npy")
            our_recall, their_recall = f"{recall(ours, truth, TOP_K):.4f}", f"{recall(result['ids'], truth, TOP_K):.4f}"
        print(f"| {kind:<12} | {nprobe:>6} | {threads:>7} | {candidates:>10.0f} | {n / seconds:>10.0f} | "
              f"{n / theirs:>10.0f} | {theirs / seconds:>5.2f}x | {their_cpu / cpu:>8.2f}x | {our_recall:>8} | "
              f"{their_recall:>8} |",
              flush=True)
    print(f"\nLoad average at end: {load_average()}")


if __name__ == "__main__":
    main()
