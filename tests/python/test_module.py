import ctypes
import glob
import importlib
import os
import subprocess
import sys

import pytest

import razizozo_rezo

# Lazy binding lets a newer interpreter, which lacks some 3.12 symbols, reach the version check.
LOAD_BY_FILE = """
import importlib.machinery, importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY)
loader = importlib.machinery.ExtensionFileLoader("razizozo_rezo", sys.argv[1])
spec = importlib.util.spec_from_file_location("razizozo_rezo", sys.argv[1], loader=loader)
try:
    loader.exec_module(loader.create_module(spec))
except ImportError as error:
    print(error)
"""


def other_interpreters():
    pattern = os.path.expanduser("~/.pyenv/versions/3.1[13]*/bin/python3.1[13]")
    return sorted(glob.glob(pattern))


@pytest.mark.parametrize("python", other_interpreters() or [pytest.param(None, marks=pytest.mark.skip("no 3.11 or 3.13"))])
def test_other_interpreter_refuses_the_module(python):
    result = subprocess.run([python, "-c", LOAD_BY_FILE, razizozo_rezo.__file__],
                            capture_output=True, text=True, check=True, timeout=60)
    version = subprocess.run([python, "-c", "import sys; print(sys.version)"],
                             capture_output=True, text=True, check=True).stdout.strip()
    assert result.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}.")


def test_import_again_after_removal_gives_the_same_module():
    first = sys.modules.pop("razizozo_rezo")
    try:
        again = importlib.import_module("razizozo_rezo")
        assert again is first
        assert again.GPUConfig is first.GPUConfig
    finally:
        sys.modules["razizozo_rezo"] = first


def test_surface_in_registration_order():
    names = [name for name in vars(razizozo_rezo) if not name.startswith("__")]
    expected = ["set_working_dir", "DBConfig", "Logger", "IndexConfig", "IndexIVFPQ", "IndexIVF",
                "IndexIVFFlat", "IndexIVFSQ", "GPUConfig", "Client", "EncryptedIndex"]
    assert names == expected
    assert razizozo_rezo.__doc__ == "Pybind11 bindings for DadiriRE"


def test_blas_pool_pinned_to_one_thread():
    # OpenMP spreads the work; a BLAS pool per OpenMP thread would multiply the threads.
    try:
        blas = ctypes.CDLL("libopenblas.so.0", mode=os.RTLD_NOLOAD)
    except OSError:
        pytest.skip("the module does not use OpenBLAS here")
    assert blas.openblas_get_num_threads() == 1
