import threading

import pytest

import razizozo_rezo as rr
from conftest import KEY, NOT_CONNECTED, clustered, make_client, sleeper_wakeups_during, unique_name


def test_train_after_delete_index(flat_index):
    flat_index.delete_index()
    with pytest.raises(RuntimeError) as error:
        flat_index.train()
    assert str(error.value) == NOT_CONNECTED


@pytest.mark.parametrize("arguments", [dict(n_lists=-1), dict(batch_size=1.5), dict(max_iters="9"),
                                       dict(max_memory=-3), dict(tolerance="x")])
def test_train_argument_types(flat_index, arguments):
    with pytest.raises(TypeError):
        flat_index.train(**arguments)


def test_docstring_gives_tolerance_no_effect():
    # k-means runs every one of max_iters iterations: no tolerance, however large, stops it early.
    doc = rr.EncryptedIndex.train.__doc__
    assert "tolerance: accepted and not used" in doc
    assert "k-means tolerance" not in doc


def test_too_few_vectors_return_without_training(flat_index):
    # As the docstring says: no error, the index stays untrained and searched exhaustively.
    assert "returns without training" in rr.EncryptedIndex.train.__doc__
    assert "too few vectors" not in rr.EncryptedIndex.train.__doc__
    assert flat_index.train(n_lists=1) is None
    assert not flat_index.is_trained() and flat_index.n_lists == 1
    assert flat_index.query([0, 1, 0, 0], top_k=1)[0]["id"] == "b"


@pytest.fixture(scope="module")
def trainable():
    """An untrained IVFFLAT index of 12,000 clustered vectors of dimension 8."""
    client = rr.Client("k", rr.DBConfig("memory"), rr.DBConfig("memory"), rr.DBConfig("memory"))
    index = client.create_index(unique_name("train"), KEY, rr.IndexIVFFlat(8))
    vectors = clustered(12_000, 8)
    index.upsert([str(i) for i in range(len(vectors))], vectors)
    return index, vectors


def test_train_releases_the_gil(trainable):
    index, vectors = trainable
    # an int tolerance is taken as 1.0
    wakeups = sleeper_wakeups_during(lambda: index.train(n_lists=32, tolerance=1))
    assert wakeups > 20
    assert index.is_trained() and index.n_lists == 32
    best = index.query(vectors[17], top_k=1, n_probes=32)
    assert best[0]["id"] == "17"


def test_an_upsert_waiting_for_a_training_lets_other_threads_run():
    client = make_client("threadsafememory")
    name = unique_name("wait")
    trainer = client.create_index(name, KEY, rr.IndexIVFFlat(8))
    vectors = clustered(12_000, 8)
    trainer.upsert([str(i) for i in range(len(vectors))], vectors)
    writer = client.load_index(name, KEY)
    training = threading.Thread(target=lambda: trainer.train(n_lists=64, max_iters=300, tolerance=0))
    training.start()
    # An upsert that gets in before the training leaves the writer untrained; the first one
    # that leaves it trained waited for the whole training.
    while True:
        training_over = not training.is_alive()
        wakeups = sleeper_wakeups_during(lambda: writer.upsert(["late"], vectors[:1]))
        if writer.is_trained() or training_over:
            break
    training.join()
    assert writer.is_trained()
    assert wakeups > 20
    assert writer.get(["late"], include=[])[0]["id"] == "late"


def test_a_client_catching_up_with_anothers_training_leaves_it_every_item(tmp_path):
    # Two clients of one folder share the process's caches. The second one learns of the new
    # payload width on its next call, after the trainer refilled the caches.
    name = unique_name("catch-up")
    trainer = make_client("rocksdb", tmp_path).create_index(name, KEY, rr.IndexIVFSQ(4, sq_bits=16))
    vectors = clustered(10_500, 4)
    trainer.upsert([str(i) for i in range(len(vectors))], vectors)
    other = make_client("rocksdb", tmp_path).load_index(name, KEY)
    trainer.train(n_lists=16)
    assert other.get(["5"], include=[])[0]["id"] == "5"
    assert trainer.get(["5"], include=[])[0]["id"] == "5"
    assert trainer.query(vectors[5], top_k=1, n_probes=16)[0]["id"] == "5"
    assert len(trainer.list_ids()) == len(vectors)
    trainer.upsert(["late"], vectors[:1])
    trainer.train(n_lists=16)
    fresh = make_client("rocksdb", tmp_path).load_index(name, KEY)
    assert len(fresh.list_ids()) == len(vectors) + 1
