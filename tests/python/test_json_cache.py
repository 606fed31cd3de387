import os
import subprocess
import sys
import textwrap

import razizozo_rezo

AFTER_EXIT_HOOKS = textwrap.dedent("""
    import atexit
    import razizozo_rezo as rr

    memory = rr.DBConfig("memory")
    index = rr.Client("k", memory, memory, memory).create_index("x", bytes(range(1, 33)), rr.IndexIVFFlat(2))
    index.upsert([{"id": "a", "vector": [1, 2], "metadata": {"k": 1}}])
    atexit._run_exitfuncs()  # the module's hook releases its cached json functions here
    index.upsert([{"id": "b", "vector": [3, 4], "metadata": {"k": 2}}])
    print(sorted(item["metadata"]["k"] for item in index.get(["a", "b"], include=["metadata"])))
    print(index.query([3, 4], top_k=1, filters={"k": 2})[0]["metadata"])
""")


def test_json_is_imported_again_after_the_exit_hook_released_it():
    result = subprocess.run([sys.executable, "-c", AFTER_EXIT_HOOKS], capture_output=True, text=True, timeout=120,
                            env={**os.environ, "PYTHONPATH": os.path.dirname(razizozo_rezo.__file__)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[1, 2]", "{'k': 2}"]
