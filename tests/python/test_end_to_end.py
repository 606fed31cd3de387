import gc

import numpy as np
import pytest

import razizozo_rezo as rr
from conftest import KEY, clustered, make_client

ITEMS = 20_000
DIM = 16
N_LISTS = 32
TOP_K = 10
# Nanosecond timestamps: neighbours 1 apart that doubles cannot tell apart.
STAMP = 1_700_000_000_000_000_000
FILTERS = [
    {},
    {"category": "b"},
    {"price": {"$lt": 30}},
    {"$and": [{"category": {"$in": ["a", "c"]}}, {"price": {"$gte": 50}}]},
    {"stamp": {"$lt": STAMP + 300}},
]


def matches(metadata, filters):
    if not filters:
        return True
    if "$and" in filters:
        return all(matches(metadata, part) for part in filters["$and"])
    (field, condition), = filters.items()
    value = metadata[field]
    if not isinstance(condition, dict):
        return value == condition
    (operator, operand), = condition.items()
    return {"$lt": lambda: value < operand, "$gte": lambda: value >= operand, "$in": lambda: value in operand}[operator]()


def brute_force(vectors, allowed, query):
    distances = ((vectors[allowed] - query) ** 2).sum(axis=1)
    return [str(i) for i in allowed[np.argsort(distances)[:TOP_K]]]


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    folder = tmp_path_factory.mktemp("rocksdb")
    vectors = clustered(ITEMS, DIM, seed=11)
    rng = np.random.default_rng(12)
    metadata = [{"category": "abc"[i % 3], "price": int(p), "stamp": STAMP + i}
                for i, p in enumerate(rng.integers(0, 100, ITEMS))]
    index = make_client("rocksdb", folder).create_index("e2e", KEY, rr.IndexIVFFlat(DIM))
    for start in range(0, ITEMS, 5_000):
        index.upsert([{"id": str(i), "vector": vectors[i], "metadata": metadata[i]}
                      for i in range(start, start + 5_000)])
    index.train(n_lists=N_LISTS)
    queries = clustered(20, DIM, seed=13)
    return folder, index, vectors, metadata, queries


def run_queries(index, queries, filters):
    return [[hit["id"] for hit in hits]
            for hits in index.query(queries, top_k=TOP_K, n_probes=N_LISTS, filters=filters)]


@pytest.mark.parametrize("filters", FILTERS, ids=["none", "equality", "range", "and-in-range",
                                                "large-integer-range"])
def test_full_probe_equals_brute_force(stored, filters):
    _, index, vectors, metadata, queries = stored
    allowed = np.array([i for i, m in enumerate(metadata) if matches(m, filters)])
    assert 0 < len(allowed)
    expected = [brute_force(vectors, allowed, q) for q in queries]
    assert run_queries(index, queries, filters) == expected


def test_reopened_from_a_new_client_answers_the_same(stored):
    folder, index, _, _, queries = stored
    answers = {str(f): run_queries(index, queries, f) for f in FILTERS}
    reopened = make_client("rocksdb", folder).load_index("e2e", KEY)
    assert reopened.is_trained() and reopened.n_lists == N_LISTS and reopened.get_num_vectors() == ITEMS
    assert {str(f): run_queries(reopened, queries, f) for f in FILTERS} == answers
    del reopened
    gc.collect()
