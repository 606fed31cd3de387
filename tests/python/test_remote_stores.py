"""Indexes on PostgreSQL, Redis and S3 (and on all three at once) through the module, against
throw-away local servers that scripts/test-services starts for this module (a server that is
not installed skips its test)."""
import gc
import os
import shutil
import subprocess
import sys
import urllib.parse

import numpy as np
import pytest

import razizozo_rezo as rr

from conftest import KEY, service, started_services, unique_name

@pytest.fixture(scope="module")
def services(tmp_path_factory):
    yield from started_services(tmp_path_factory, "postgres", "redis", "s3")


def create_reopen_list_delete(locations, stored_entries):
    name = unique_name("remote")
    created = rr.Client("k", *locations).create_index(name, KEY, rr.IndexIVFFlat(4))
    created.upsert([
        {"id": "a", "vector": [1, 0, 0, 0], "contents": "alpha", "metadata": {"n": 1}},
        {"id": "b", "vector": [0, 1, 0, 0], "metadata": {"n": 2}},
        {"id": "c", "vector": [0, 0, 1, 0]},
    ])
    # Training needs 10,000 items; the filler lies far from the three probes below.
    filler = -10.0 - np.arange(40_000, dtype=np.float32).reshape(10_000, 4) % 7
    created.upsert([f"filler{i}" for i in range(10_000)], filler)
    assert created.get_num_vectors() == 10_003
    created.train(n_lists=1)
    assert created.query([0, 0.9, 0.1, 0], top_k=1)[0]["id"] == "b"
    probe = [0.2, 0.1, 0.9, 0]
    before = created.query(probe, top_k=3, include=["distance", "metadata"])  # no ties among them
    del created
    gc.collect()
    assert stored_entries() > 0

    client = rr.Client("k", *locations)
    assert name in client.list_indexes()
    reopened = client.load_index(name, KEY)
    assert reopened.index_config()["index_type"] == "ivfflat"
    assert reopened.get_num_vectors() == 10_003
    assert reopened.query([0.1, 0, 0.9, 0], top_k=1)[0]["id"] == "c"
    assert reopened.query(probe, top_k=3, include=["distance", "metadata"]) == before
    reopened.delete_index()
    assert name not in client.list_indexes()
    assert stored_entries() == 0


def test_index_on_postgres(services):
    connection = service(services, "ZELVOR_TEST_POSTGRES")
    data, config = f"py_data_{os.getpid()}", f"py_config_{os.getpid()}"
    locations = [rr.DBConfig("postgres", table, connection) for table in (data, config, data)]

    def stored_entries():
        sql = f"SELECT (SELECT COUNT(*) FROM {data}) + (SELECT COUNT(*) FROM {config})"
        return int(subprocess.run(["psql", connection, "-tAc", sql], check=True, capture_output=True,
                                  text=True).stdout)

    if shutil.which("psql") is None:
        pytest.skip("psql is not installed")
    create_reopen_list_delete(locations, stored_entries)


def test_index_on_redis(services):
    connection = service(services, "ZELVOR_TEST_REDIS") + ",db:3"
    locations = [rr.DBConfig("redis", "py_config", connection) for _ in range(3)]
    port = connection.split("port:")[1].split(",")[0]

    def stored_entries():
        return int(subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", port, "-n", "3", "DBSIZE"], check=True,
                                  capture_output=True, text=True).stdout)

    create_reopen_list_delete(locations, stored_entries)


def s3_location(services, prefix):
    """The S3 address of the test bucket under `prefix`, and a way to count what lies there."""
    endpoint = service(services, "ZELVOR_TEST_S3")
    access, secret = service(services, "ZELVOR_TEST_S3_KEYS").split(":", 1)
    query = urllib.parse.urlencode({"endpoint": endpoint, "access_key": access, "secret_key": secret,
                                    "prefix": prefix})
    botocore_session = pytest.importorskip("botocore.session")
    s3 = botocore_session.get_session().create_client(
        "s3", region_name="us-east-1", endpoint_url=endpoint, aws_access_key_id=access, aws_secret_access_key=secret)

    def stored_objects():
        pages = s3.get_paginator("list_objects_v2").paginate(Bucket="zelvor-test", Prefix=prefix)
        return sum(len(page.get("Contents", [])) for page in pages)

    return rr.DBConfig("s3", connection_string=f"s3://zelvor-test?{query}"), stored_objects


def test_index_on_s3(services):
    location, stored_objects = s3_location(services, f"py-{os.getpid()}/")
    create_reopen_list_delete([location] * 3, stored_objects)


def test_index_on_every_kind_at_once(services):
    """Index entries in Redis, configuration items in PostgreSQL, items in S3."""
    items, stored_objects = s3_location(services, f"py-mixed-{os.getpid()}/")
    redis = service(services, "ZELVOR_TEST_REDIS") + ",db:4"
    postgres = service(services, "ZELVOR_TEST_POSTGRES")
    config_table = f"py_mixed_config_{os.getpid()}"
    port = redis.split("port:")[1].split(",")[0]
    if shutil.which("psql") is None:
        pytest.skip("psql is not installed")

    def stored_entries():
        keys = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", port, "-n", "4", "DBSIZE"], check=True,
                              capture_output=True, text=True).stdout
        rows = subprocess.run(["psql", postgres, "-tAc", f"SELECT COUNT(*) FROM {config_table}"], check=True,
                              capture_output=True, text=True).stdout
        return int(keys) + int(rows) + stored_objects()

    locations = [rr.DBConfig("redis", "py_mixed_config", redis), rr.DBConfig("postgres", config_table, postgres), items]
    create_reopen_list_delete(locations, stored_entries)


TRAIN_IN_ANOTHER_PROCESS = """
import sys
import razizozo_rezo as rr
location = rr.DBConfig("redis", "cross_process", sys.argv[1])
rr.Client("k", location, location, location).load_index(sys.argv[2], bytes(range(1, 33))).train(n_lists=16)
"""


def test_a_process_queries_an_index_another_process_trained(services):
    # The first process cached the untrained index's one-list counter map; the training
    # rebuilds the map, which must reach that cache however many updates the old one saw.
    connection = service(services, "ZELVOR_TEST_REDIS") + ",db:7"
    location = rr.DBConfig("redis", "cross_process", connection)
    name = unique_name("cross")
    index = rr.Client("k", location, location, location).create_index(name, KEY, rr.IndexIVFSQ(4, sq_bits=16))
    vectors = np.random.default_rng(3).normal(size=(10_500, 4)).astype(np.float32)
    for start in range(0, len(vectors), 1_500):
        index.upsert([str(i) for i in range(start, start + 1_500)], vectors[start:start + 1_500])
    assert index.query(vectors[5], top_k=1)[0]["id"] == "5"
    subprocess.run([sys.executable, "-c", TRAIN_IN_ANOTHER_PROCESS, connection, name],
                   check=True, timeout=300)
    assert index.query(vectors[5], top_k=1, n_probes=16)[0]["id"] == "5"
    index.delete_index()


def one_kind_of_location(services, store):
    """A location of `store` (every role of one test index uses it): PostgreSQL with a table of
    its own (rows of both layouts need two), Redis in database 5, or S3 under a prefix of its own."""
    if store == "postgres":
        connection = service(services, "ZELVOR_TEST_POSTGRES")
        data, config = f"py_forked_data_{os.getpid()}", f"py_forked_config_{os.getpid()}"
        return [rr.DBConfig("postgres", table, connection) for table in (data, config, data)]
    if store == "redis":
        return [rr.DBConfig("redis", "py_forked", service(services, "ZELVOR_TEST_REDIS") + ",db:5")] * 3
    return [s3_location(services, f"py-forked-{os.getpid()}/")[0]] * 3


@pytest.mark.parametrize("store", ["postgres", "redis", "s3"])
def test_a_forked_process_dropping_its_copies_keeps_the_parents_connections(services, store):
    # The copies of a client in a process made by os.fork() share the parent's connections.
    # Closing them there (the child dropping them, or exiting normally) ended the parent's
    # PostgreSQL session, which a store never opens again.
    client = rr.Client("k", *one_kind_of_location(services, store))
    index = client.create_index(unique_name("forked"), KEY, rr.IndexIVFFlat(2))
    index.upsert([{"id": "a", "vector": [1, 2]}])
    child = os.fork()
    if child == 0:
        try:
            del index, client
            gc.collect()
        finally:
            os._exit(0)
    assert os.waitpid(child, 0)[1] == 0
    index.upsert([{"id": "b", "vector": [3, 4]}])
    assert sorted(index.list_ids()) == ["a", "b"]
    index.delete_index()


FORK_POOL_ON_AN_INHERITED_INDEX = """
import multiprocessing, sys
import razizozo_rezo as rr

kind, connection, data_table, config_table, name = sys.argv[1:]
data, config = rr.DBConfig(kind, data_table, connection), rr.DBConfig(kind, config_table, connection)
index = rr.Client("k", data, config, data).create_index(name, bytes(range(1, 33)), rr.IndexIVFFlat(2))
ids = [str(i) for i in range(300)]
index.upsert([{"id": i, "vector": [float(i), 1.0]} for i in ids])

def reads_back_every_item(_):
    items = index.get(ids)
    return [item["id"] for item in items] == ids and all(item["vector"][0] == float(item["id"]) for item in items)

with multiprocessing.get_context("fork").Pool(4) as pool:
    in_workers = pool.map_async(reads_back_every_item, range(40))
    in_parent = all(reads_back_every_item(round) for round in range(40))
    assert in_parent and all(in_workers.get(timeout=120))
index.delete_index()
"""


@pytest.mark.parametrize("store", ["postgres", "redis"])
def test_fork_workers_and_their_parent_use_an_inherited_index_at_once(services, store):
    # A forked process held the parent's connection: the commands of every process went out on
    # one session and each could read another's replies, so such a pool hung or read wrong data.
    if store == "postgres":
        connection = service(services, "ZELVOR_TEST_POSTGRES")
        tables = [f"py_pool_data_{os.getpid()}", f"py_pool_config_{os.getpid()}"]
    else:
        connection = service(services, "ZELVOR_TEST_REDIS") + ",db:8"
        tables = ["py_pool", "py_pool"]
    subprocess.run([sys.executable, "-c", FORK_POOL_ON_AN_INHERITED_INDEX, store, connection, *tables,
                    unique_name("pool")], check=True, timeout=300)
