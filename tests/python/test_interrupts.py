"""Ctrl-C (KeyboardInterrupt) and SystemExit raised in Python code a call runs (metadata and
filter serialisation, the embedding model) reach the caller as they are, never as the call's
own ValueError or RuntimeError, and a refused upsert stores nothing."""
import pytest

import razizozo_rezo as rr
from conftest import KEY, unique_name


class InterruptedMapping(dict):
    """A dict whose serialisation is interrupted: json reads a dict subclass through items()."""

    def __init__(self, stop):
        super().__init__(x=1)
        self.stop = stop

    def items(self):
        raise self.stop()


def interrupted_model(stop, *, when):
    class Model:
        def __init__(self, name):
            if when == "load":
                raise stop()

        def get_sentence_embedding_dimension(self):
            return 4

        def encode(self, texts, **options):
            raise stop()

    return Model


def upsert_interrupted_metadata(index, stop):
    index.upsert([{"id": "a", "vector": [1, 2, 3, 4], "metadata": InterruptedMapping(stop)}])


def query_interrupted_filters(index, stop):
    index.query([1, 2, 3, 4], filters={"$and": [InterruptedMapping(stop)]})


def upsert_one_text(index, stop):
    index.upsert([{"id": "a", "contents": "text"}])


def upsert_texts(index, stop):
    index.upsert([{"id": "a", "contents": "x"}, {"id": "b", "contents": "y"}])


def query_text(index, stop):
    index.query(query_contents="text")


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("call, model_stops_at", [
    (upsert_interrupted_metadata, None),
    (query_interrupted_filters, None),
    (upsert_one_text, "load"),
    (upsert_one_text, "encode"),
    (upsert_texts, "encode"),
    (query_text, "load"),
    (query_text, "encode"),
], ids=["upsert metadata", "query filters", "upsert loads", "upsert embeds", "upsert embeds a batch",
        "query loads", "query embeds"])
def test_stops_reach_the_caller(memory_client, fake_embeddings, monkeypatch, stop, call, model_stops_at):
    index = memory_client.create_index(unique_name(), KEY, rr.IndexIVFFlat(4), embedding_model="fake-4")
    index.upsert([{"id": "kept", "vector": [1, 2, 3, 4]}])
    monkeypatch.setattr(fake_embeddings, "SentenceTransformer", interrupted_model(stop, when=model_stops_at))
    with pytest.raises(stop):
        call(index, stop)
    assert index.list_ids() == ["kept"]


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_stop_while_loading_the_model_of_a_new_index(memory_client, fake_embeddings, monkeypatch, stop):
    monkeypatch.setattr(fake_embeddings, "SentenceTransformer", interrupted_model(stop, when="load"))
    with pytest.raises(stop):
        memory_client.create_index(unique_name(), KEY, embedding_model="fake-4")
