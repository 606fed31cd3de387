import pathlib
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import numpy as np
import pytest

import razizozo_rezo as rr

KEY = bytes(range(1, 33))
NOT_CONNECTED = ("Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` "
                 "before calling this function.")


def unique_name(prefix="index"):
    """Index names must be unique per configuration store, and the memory stores live as
    long as the process."""
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def started_services(tmp_path_factory, *names):
    """Starts throw-away servers with scripts/test-services for a fixture to yield from: yields
    their environment ({"ZELVOR_TEST_REDIS": ..., ...}) and stops them afterwards, or once this
    process has ended when it never got there."""
    script = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "test-services"
    state = tmp_path_factory.mktemp("services")
    subprocess.run([str(script), "start", "--with-caller", str(state), *names], check=True)
    try:
        env = (state / "env").read_text().splitlines()
        yield dict(line.split("=", 1) for line in env if "=" in line)
    finally:
        subprocess.run([str(script), "stop", str(state)], check=True)


def service(services, name):
    if name not in services:
        pytest.skip(f"{name} is not running (see scripts/test-services)")
    return services[name]


def make_client(location, folder=None):
    configs = [rr.DBConfig(location, connection_string=str(folder) if folder else None) for _ in range(3)]
    return rr.Client("test-api-key", *configs)


def sleeper_wakeups_during(action):
    """How often a thread that sleeps a millisecond at a time wakes up while `action` runs.
    Each wake-up needs the GIL: a call that holds it allows a few (in the switch interval
    before it starts), one that releases it about one a millisecond."""
    wakeups = 0
    done = threading.Event()

    def sleep_and_count():
        nonlocal wakeups
        while not done.is_set():
            time.sleep(0.001)
            wakeups += 1

    sleeper = threading.Thread(target=sleep_and_count)
    sleeper.start()
    try:
        before = wakeups
        action()
        return wakeups - before
    finally:
        done.set()
        sleeper.join()


@pytest.fixture
def logger():
    """The process-wide Python-side logger, put back to its defaults afterwards."""
    log = rr.Logger.instance()
    yield log
    log.configure("error")


@pytest.fixture
def memory_client():
    return make_client("memory")


@pytest.fixture
def rocksdb_client(tmp_path):
    return make_client("rocksdb", tmp_path)


@pytest.fixture
def flat_index(memory_client):
    """An untrained IVFFLAT index of dimension 4 holding three items."""
    index = memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat(4))
    index.upsert([
        {"id": "a", "vector": [1, 0, 0, 0], "contents": "alpha", "metadata": {"n": 1, "tag": "x"}},
        {"id": "b", "vector": [0, 1, 0, 0], "contents": b"\x00beta"},
        {"id": "c", "vector": [0, 0, 1, 0], "metadata": {"n": 3}},
    ])
    return index


def clustered(n, dim, seed=0, clusters=16):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(clusters, dim)).astype(np.float32) * 4
    return (centres[rng.integers(0, clusters, n)] + rng.normal(size=(n, dim))).astype(np.float32)


FAKE_MODEL = '''
"""A stand-in for sentence_transformers: deterministic embeddings, every call recorded."""
import numpy as np

CALLS = []


def _embed(text, dimension):
    rng = np.random.default_rng(sum(map(ord, text)))
    return rng.normal(size=dimension).astype(np.float32)


class SentenceTransformer:
    def __init__(self, name):
        if name.startswith("broken"):
            raise OSError(f"no model named {name}")
        self.name = name
        # "fake-8" reports the dimension 8, "shapeless-8" none, "odd-eight" the text "eight".
        size = name.rsplit("-", 1)[1]
        self.dimension = None if name.startswith("shapeless") else int(size) if size.isdigit() else size
        CALLS.append(("load", name))

    def get_sentence_embedding_dimension(self):
        return self.dimension

    def encode(self, texts, **options):
        CALLS.append(("encode", texts, options))
        if self.name.startswith("answerless"):
            return None
        if isinstance(texts, str):
            return _embed(texts, self.dimension)
        rows = [_embed(t, self.dimension) for t in texts]
        if self.name.startswith("short"):
            rows = rows[:-1]
        if self.name.startswith("double"):
            return np.asarray(rows, dtype=np.float64)
        return np.asarray(rows)
'''


@pytest.fixture
def fake_embeddings(tmp_path, monkeypatch):
    """Puts the stand-in sentence_transformers package on sys.path; yields its module."""
    package = tmp_path / "fake_packages" / "sentence_transformers"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(textwrap.dedent(FAKE_MODEL))
    monkeypatch.syspath_prepend(str(package.parent))
    monkeypatch.delitem(sys.modules, "sentence_transformers", raising=False)
    import sentence_transformers
    yield sentence_transformers
    sys.modules.pop("sentence_transformers", None)


@pytest.fixture
def no_embeddings(monkeypatch):
    """Makes `import sentence_transformers` fail, as on a machine without the package."""
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
