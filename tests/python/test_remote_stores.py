"""Indexes on PostgreSQL and Redis through the module, against throw-away local servers that
scripts/test-services starts for this module (a server that is not installed skips its test)."""
import gc
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import razizozo_rezo as rr

from conftest import KEY, unique_name

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "test-services"


@pytest.fixture(scope="module")
def services(tmp_path_factory):
    state = tmp_path_factory.mktemp("services")
    subprocess.run([str(SCRIPT), "start", str(state), "postgres", "redis"], check=True)
    try:
        env = (state / "env").read_text().splitlines()
        yield dict(line.split("=", 1) for line in env if "=" in line)
    finally:
        subprocess.run([str(SCRIPT), "stop", str(state)], check=True)


def service(services, name):
    if name not in services:
        pytest.skip(f"{name} is not running (see scripts/test-services)")
    return services[name]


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
    del created
    gc.collect()
    assert stored_entries() > 0

    client = rr.Client("k", *locations)
    assert name in client.list_indexes()
    reopened = client.load_index(name, KEY)
    assert reopened.index_config()["index_type"] == "ivfflat"
    assert reopened.get_num_vectors() == 10_003
    assert reopened.query([0.1, 0, 0.9, 0], top_k=1)[0]["id"] == "c"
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
