"""The database at work on the embedded default store (RocksDB), in under a minute.

Makes a clustered data set of 100,000 vectors of dimension 128 with metadata, upserts it in
batches, trains an IVFFLAT index, runs 1,000 queries without and with a metadata filter,
compares them with an exact NumPy search, prints a short table and one filtered query's
results, and deletes the index. Run it with `make demo`.
"""
import secrets
import tempfile
import time

import numpy as np

import razizozo_rezo as rr

ITEMS = 100_000
DIMENSION = 128
QUERIES = 1_000
TOP_K = 10
BATCH = 10_000
CATEGORIES = ["books", "music", "garden", "toys", "tools"]
TAGS = ["new", "sale", "gift", "eco", "local"]
FILTER = {"$and": [{"category": "books"}, {"price": {"$lt": 50}}]}


def make_data(rng):
    """Vectors around 200 centres, and per item a category, a price and one or two tags."""
    centres = rng.normal(size=(200, DIMENSION)).astype(np.float32)
    vectors = centres[rng.integers(0, len(centres), ITEMS)] + 0.35 * rng.normal(size=(ITEMS, DIMENSION))
    categories = rng.integers(0, len(CATEGORIES), ITEMS)
    prices = np.round(rng.uniform(1, 200, ITEMS), 2)
    tags = rng.integers(0, len(TAGS), (ITEMS, 2))
    metadata = [{"category": CATEGORIES[c], "price": float(p), "tags": sorted({TAGS[t[0]], TAGS[t[1]]})}
                for c, p, t in zip(categories, prices, tags)]
    return vectors.astype(np.float32), metadata


def exact_neighbours(vectors, queries, allowed=None):
    """Ids of the TOP_K nearest vectors (Euclidean) of each query, among `allowed` rows."""
    candidates = vectors if allowed is None else vectors[allowed]
    norms = (candidates ** 2).sum(axis=1)
    result = []
    for start in range(0, len(queries), 100):
        block = queries[start:start + 100]
        distances = norms[None, :] - 2 * block @ candidates.T
        best = np.argpartition(distances, TOP_K, axis=1)[:, :TOP_K]
        order = np.take_along_axis(distances, best, axis=1).argsort(axis=1)
        rows = np.take_along_axis(best, order, axis=1)
        result.extend(rows if allowed is None else allowed[rows])
    return np.array(result)


def recall(results, truth):
    found = [len({int(hit["id"]) for hit in hits} & set(expected)) for hits, expected in zip(results, truth)]
    return sum(found) / (len(truth) * TOP_K)


def timed(action):
    start = time.perf_counter()
    value = action()
    return value, time.perf_counter() - start


def main():
    rng = np.random.default_rng(7)
    vectors, metadata = make_data(rng)
    queries = vectors[rng.choice(ITEMS, QUERIES, replace=False)] + 0.1 * rng.normal(size=(QUERIES, DIMENSION))
    queries = queries.astype(np.float32)
    matching = np.array([m["category"] == "books" and m["price"] < 50 for m in metadata]).nonzero()[0]

    with tempfile.TemporaryDirectory() as folder:
        location = rr.DBConfig("rocksdb", connection_string=folder)
        client = rr.Client("demo", location, location, location)
        index = client.create_index("demo", secrets.token_bytes(32), rr.IndexIVFFlat(DIMENSION))

        def upsert_all():
            for start in range(0, ITEMS, BATCH):
                index.upsert([{"id": str(i), "vector": vectors[i], "metadata": metadata[i]}
                              for i in range(start, min(start + BATCH, ITEMS))])

        _, upsert_seconds = timed(upsert_all)
        _, train_seconds = timed(lambda: index.train(n_lists=256))
        n_probes = max(1, index.n_lists // 8)
        plain, plain_seconds = timed(lambda: index.query(queries, top_k=TOP_K, n_probes=n_probes))
        filtered, filtered_seconds = timed(
            lambda: index.query(queries, top_k=TOP_K, n_probes=n_probes, filters=FILTER))

        rows = [
            ("items", f"{index.get_num_vectors():,}"),
            ("upsert", f"{upsert_seconds:.1f} s ({ITEMS / upsert_seconds:,.0f} items/s)"),
            ("training", f"{train_seconds:.1f} s ({index.n_lists} lists)"),
            ("queries/s", f"{QUERIES / plain_seconds:,.0f} (top {TOP_K}, {n_probes} probes)"),
            ("queries/s, filtered", f"{QUERIES / filtered_seconds:,.0f} ({len(matching):,} items match)"),
            (f"recall@{TOP_K}", f"{recall(plain, exact_neighbours(vectors, queries)):.3f}"),
            (f"recall@{TOP_K}, filtered", f"{recall(filtered, exact_neighbours(vectors, queries, matching)):.3f}"),
        ]
        width = max(len(name) for name, _ in rows)
        for name, value in rows:
            print(f"{name:<{width}}  {value}")

        print(f"\nquery 0 with filter {FILTER}:")
        for hit in filtered[0]:
            print(f"  {hit['id']:>6}  distance {hit['distance']:8.3f}  {hit['metadata']}")
        index.delete_index()


if __name__ == "__main__":
    main()
