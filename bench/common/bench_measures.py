"""Measures the Python benchmark scripts share: best-of timings, recall@k, the load average
and the shared objects a process loaded."""
import os
import time

REPEATS = 3


def best_wall_and_cpu(work, repeats=REPEATS):
    """Wall and process CPU seconds of the fastest (by wall time) of `repeats` runs."""
    best = (float("inf"), float("inf"))
    for _ in range(repeats):
        wall, cpu = time.perf_counter(), time.process_time()
        work()
        best = min(best, (time.perf_counter() - wall, time.process_time() - cpu))
    return best


def best_wall(work, repeats=REPEATS):
    """Wall seconds of the fastest of `repeats` runs."""
    return best_wall_and_cpu(work, repeats)[0]


def recall(found, truth, top_k):
    """Share of the exact top k found; -1 entries of `found` are empty slots."""
    hits = sum(len(set(f[f >= 0]) & set(t)) for f, t in zip(found, truth))
    return hits / (len(truth) * top_k)


def load_average():
    with open("/proc/loadavg") as file:
        return " ".join(file.read().split()[:3])


def loaded_libraries(*words):
    """Shared objects of this process whose file name contains one of `words`."""
    found = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if path.startswith("/") and any(word in os.path.basename(path) for word in words):
                found.add(path)
    return sorted(found)
