"""Processes that opened one Redis index at different times. Each keeps RAM caches of the index
from when it opened it; what it writes afterwards must not undo what other processes wrote
since. The other processes are real ones (a RAM cache is shared by the whole process)."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import razizozo_rezo as rr

from conftest import KEY, service, started_services, unique_name

ITEMS = 10_000  # the fewest items training accepts
FAR = 10.0  # the items of other processes lie this far from the filling, one unit apart


@pytest.fixture(scope="module")
def services(tmp_path_factory):
    yield from started_services(tmp_path_factory, "redis")


@pytest.fixture
def connection(services):
    return service(services, "ZELVOR_TEST_REDIS") + ",db:6"


def open_client(connection):
    return rr.Client("k", *[rr.DBConfig("redis", "py_processes", connection) for _ in range(3)])


def in_other_process(connection, name, body):
    """Runs `body` in a new Python process with `index` loaded from the index `name`, and
    returns what `body` leaves in `result` (through JSON)."""
    script = textwrap.dedent(f"""
        import json
        import razizozo_rezo as rr
        locations = [rr.DBConfig("redis", "py_processes", {connection!r}) for _ in range(3)]
        index = rr.Client("k", *locations).load_index({name!r}, {KEY!r})
        result = None
    """) + textwrap.dedent(body) + "\nprint(json.dumps(result))\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def filled_index(connection, config, color="blue"):
    """The name of a new index of ITEMS items "0", "1", ... near the origin, metadata
    {"n": i, "color": color}, and the index."""
    name = unique_name("processes")
    index = open_client(connection).create_index(name, KEY, config)
    vectors = np.random.default_rng(5).normal(size=(ITEMS, 4)).astype(np.float32)
    index.upsert([{"id": str(i), "vector": vectors[i].tolist(), "metadata": {"n": i, "color": color}}
                  for i in range(ITEMS)])
    return name, index


@pytest.mark.parametrize("config", [rr.IndexIVFSQ(4, sq_bits=8), rr.IndexIVFFlat(4)], ids=["ivfsq", "ivfflat"])
def test_training_keeps_what_other_processes_wrote_after_it_opened_the_index(connection, config):
    name, index = filled_index(connection, config)
    in_other_process(connection, name, f"""
        index.upsert([{{"id": f"other-{{i}}", "vector": [{FAR} + i, {FAR}, 0.0, 0.0]}} for i in range(50)])
        index.upsert([{{"id": "5", "vector": [-{FAR}] * 4, "metadata": {{"version": "new"}}}}])
    """)
    index.train(n_lists=16)

    seen = in_other_process(connection, name, f"""
        result = {{
            "listed": sum(1 for i in index.list_ids() if i.startswith("other-")),
            "found": [index.query([{FAR} + i, {FAR}, 0.0, 0.0], top_k=1, n_probes=16)[0]["id"] for i in range(50)],
            "nearest to the new 5": index.query([-{FAR}] * 4, top_k=1, n_probes=16)[0]["id"],
            "metadata of 5": index.get(["5"], include=["metadata"])[0]["metadata"],
        }}
    """)
    assert seen == {"listed": 50, "found": [f"other-{i}" for i in range(50)], "nearest to the new 5": "5",
                    "metadata of 5": {"version": "new"}}
    assert len(index.list_ids()) == ITEMS + 50


def test_an_upsert_keeps_the_metadata_summaries_other_processes_wrote(connection):
    name, index = filled_index(connection, rr.IndexIVFFlat(4))
    index.train(n_lists=16)
    probe = [FAR] * 4
    in_other_process(connection, name, f"""
        index.upsert([{{"id": f"red-{{i}}", "vector": {probe}, "metadata": {{"color": "red"}}}} for i in range(5)])
    """)
    index.upsert([{"id": "green", "vector": probe, "metadata": {"color": "green"}}])

    found = in_other_process(connection, name, f"""
        result = {{color: sorted(hit["id"] for hit in index.query({probe}, top_k=10, n_probes=2, filters={{"color": color}}))
                  for color in ("red", "green")}}
    """)
    assert found == {"red": [f"red-{i}" for i in range(5)], "green": ["green"]}
