import re

import pytest

import razizozo_rezo as rr



def line(level, message):
    """Pattern of one log line."""
    return r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[" + level + r"\] " + re.escape(message) + r"\n"


@pytest.mark.parametrize("make", [
    lambda: rr.IndexIVFPQ(dimension=-1),
    lambda: rr.IndexIVFPQ(pq_dim=2.0),
    lambda: rr.IndexIVFPQ(pq_bits=-8),
    lambda: rr.IndexIVF(1.5),
    lambda: rr.IndexIVFFlat(dimension="8"),
    lambda: rr.IndexIVFSQ(sq_bits=None),
    lambda: rr.IndexIVFSQ(dimension=-1),
    lambda: rr.IndexConfig(),
    lambda: rr.Logger(),
    lambda: rr.Logger.instance().info(message="keyword"),
    lambda: rr.Logger.instance().configure(None),
    lambda: rr.DBConfig(None),
    lambda: rr.DBConfig("memory", table_name=3),
    lambda: rr.GPUConfig() == 0,
    lambda: hash(rr.GPUConfig()),
], ids=["negative dimension", "float pq_dim", "negative pq_bits", "float dimension", "str dimension",
        "sq_bits None", "negative sq dimension", "abstract IndexConfig", "Logger constructor",
        "level message by keyword", "level None", "location None", "table name int",
        "GPUConfig == int", "hash GPUConfig"])
def test_wrong_argument_types_raise_type_error(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("location", ["none", "Memory", "ROCKSDB", "", " redis", "sqlite"])
def test_unknown_location_names(location):
    with pytest.raises(ValueError) as error:
        rr.DBConfig(location)
    assert str(error.value) == f"Unknown DB location: {location}"


@pytest.mark.parametrize("location", ["redis", "memory", "postgres", "rocksdb", "threadsafememory", "s3"])
def test_known_location_names(location):
    rr.DBConfig(location, table_name="", connection_string="")
    rr.DBConfig(location=location)


@pytest.mark.parametrize("location", ["rocksdb", "postgres", "redis", "s3"])
@pytest.mark.parametrize("field", ["table_name", "connection_string"])
def test_nul_characters_in_places_are_refused(location, field):
    # Stores hand these texts to C interfaces, which would cut them at the NUL and reach
    # another folder, table or server than the one named.
    with pytest.raises(ValueError) as error:
        rr.DBConfig(location, **{field: "/tmp/data\x00other"})
    assert str(error.value) == f"{field} cannot contain a NUL character."


def test_a_rocksdb_folder_named_with_a_nul_leaves_its_prefix_alone(tmp_path):
    folder = tmp_path / "data"
    with pytest.raises(ValueError):
        location = rr.DBConfig("rocksdb", connection_string=f"{folder}\x00other")
        rr.Client("k", location, location, location)
    assert not folder.exists()


@pytest.mark.parametrize("level", ["debug", "INFO", "Warning", "", "fatal"])
def test_unknown_log_levels(logger, level):
    logger.configure("warning")
    with pytest.raises(ValueError) as error:
        logger.configure(level)
    assert str(error.value) == f"Invalid log level: {level}"


def test_logger_routes_levels_to_the_standard_streams(logger, capfd):
    logger.configure("info")
    logger.info("i-line")
    logger.debug("d-line")
    logger.warning("w-line")
    logger.error("e-line")
    logger.critical("c-line")
    out, err = capfd.readouterr()
    assert re.fullmatch(line("INFO", "i-line") + line("WARNING", "w-line"), out)
    assert re.fullmatch(line("ERROR", "e-line") + line("CRITICAL", "c-line"), err)

    logger.configure("error")
    logger.info("dropped")
    logger.warning("dropped")
    logger.debug("dropped")
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_logger_writes_to_files(logger, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    logger.configure("info", to_file=True)
    logger.info("to the default file")
    logger.configure("warning", True, str(tmp_path / "second.log"))
    logger.info("below the level")
    logger.critical("to the second file")
    logger.configure("error")

    assert re.fullmatch(line("INFO", "to the default file"),
                        (tmp_path / "zelvor_client.log").read_text())
    assert re.fullmatch(line("CRITICAL", "to the second file"),
                        (tmp_path / "second.log").read_text())
    assert capfd.readouterr() == ("", "")


def test_logger_file_that_cannot_be_opened_falls_back_to_streams(logger, tmp_path, capfd):
    missing = str(tmp_path / "no-such-folder" / "log.txt")
    logger.configure("info", True, missing)
    logger.warning("still written")
    out, err = capfd.readouterr()
    assert err == f"[Logger] Failed to open log file: {missing}\n"
    assert re.fullmatch(line("WARNING", "still written"), out)


def test_logger_file_named_with_a_nul_is_refused(logger, tmp_path, capfd):
    logger.configure("error")
    with pytest.raises(ValueError) as error:
        logger.configure("info", True, str(tmp_path / "log") + "\x00other")
    assert str(error.value) == "file_path cannot contain a NUL character."
    # Nothing changed: no file cut at the NUL, and the level stays as it was.
    logger.info("dropped")
    assert not (tmp_path / "log").exists()
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("make, expected", [
    (lambda: rr.IndexIVFPQ(), dict(dimension=0, pq_dim=0, pq_bits=8, index_type="ivfpq")),
    (lambda: rr.IndexIVFPQ(96, 12, 4), dict(dimension=96, pq_dim=12, pq_bits=4, index_type="ivfpq")),
    (lambda: rr.IndexIVFPQ(pq_bits=None, dimension=None), dict(dimension=0, pq_dim=0, pq_bits=8, index_type="ivfpq")),
    (lambda: rr.IndexIVF(), dict(dimension=0, pq_dim=0, pq_bits=0, index_type="ivf")),
    (lambda: rr.IndexIVF(dimension=3), dict(dimension=3, pq_dim=0, pq_bits=0, index_type="ivf")),
    (lambda: rr.IndexIVFFlat(97), dict(dimension=97, pq_dim=0, pq_bits=0, index_type="ivfflat")),
    (lambda: rr.IndexIVFSQ(), dict(dimension=0, pq_dim=0, pq_bits=0, sq_bits=16, index_type="ivfsq")),
    (lambda: rr.IndexIVFSQ(256, 8), dict(dimension=256, pq_dim=0, pq_bits=0, sq_bits=8, index_type="ivfsq")),
    # Widths other than 8 and 16 are refused by the index, not here.
    (lambda: rr.IndexIVFSQ(sq_bits=12), dict(dimension=0, pq_dim=0, pq_bits=0, sq_bits=12, index_type="ivfsq")),
])
def test_index_config_fields(make, expected):
    config = make()
    assert config.n_lists == 1
    assert config.metric == "euclidean"
    actual = dict(dimension=config.dimension, pq_dim=config.pq_dim(), pq_bits=config.pq_bits(),
                  index_type=config.index_type)
    if hasattr(config, "sq_bits"):
        actual["sq_bits"] = config.sq_bits()
    assert actual == expected


@pytest.mark.parametrize("config", [rr.IndexIVFPQ(64, 8, 4), rr.IndexIVF(3), rr.IndexIVFFlat(97), rr.IndexIVFSQ(5, 8)],
                         ids=lambda c: type(c).__name__)
def test_clone_keeps_class_and_fields(config):
    copy = config.clone()
    assert type(copy) is type(config)
    assert copy is not config
    fields = lambda c: (c.dimension, c.metric, c.index_type, c.n_lists, c.pq_dim(), c.pq_bits(),
                        c.sq_bits() if hasattr(c, "sq_bits") else None)
    assert fields(copy) == fields(config)


@pytest.mark.parametrize("upsert, train, text, all_set, none_set", [
    (False, False, "GPUConfig(upsert=False, train=False, query=False)", False, True),
    (True, False, "GPUConfig(upsert=True, train=False, query=False)", False, False),
    (False, True, "GPUConfig(upsert=False, train=True, query=False)", False, False),
    # The query flag cannot be set from Python, so `all` stays false.
    (True, True, "GPUConfig(upsert=True, train=True, query=False)", False, False),
])
def test_gpu_config(upsert, train, text, all_set, none_set):
    config = rr.GPUConfig(upsert=upsert, train=train)
    assert repr(config) == text
    assert (config.upsert, config.train, config.query, config.all, config.none) == (
        upsert, train, False, all_set, none_set)
    assert config == rr.GPUConfig(upsert, train)
    assert not config == rr.GPUConfig(not upsert, train)
