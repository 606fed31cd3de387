"""scripts/test-services when a Redis start goes wrong: the remote-store tests trust that the port
it names has a server listening, on a machine that other test runs keep busy."""
import pathlib
import shutil
import socket
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "test-services"
REDIS_SERVER = shutil.which("redis-server")

# Stands in for redis-server: notes the pid of each start (the server's, after exec), and changes
# the first start only.
FAKE_SERVER = """#!/usr/bin/env bash
echo $$ >>"{starts}"
if [ "$(wc -l <"{starts}")" -eq 1 ]; then {first_start}; fi
exec "{server}" "$@"
"""


def running(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def answers_ping(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
        connection.sendall(b"PING\r\n")
        return connection.recv(64) == b"+PONG\r\n"


@pytest.mark.skipif(REDIS_SERVER is None, reason="redis-server is not installed")
@pytest.mark.parametrize("first_start, starts_expected", [
    ("sleep 6", 1),                        # a loaded machine: waited for, not given up on
    ('set -- "$@" --port {busy_port}', 2),  # the port was taken meanwhile: another port is tried
], ids=["slow", "port-taken"])
def test_the_named_port_answers_and_stop_ends_every_start(tmp_path, first_start, starts_expected):
    busy = socket.create_server(("127.0.0.1", 0))
    bin_dir, state, starts = tmp_path / "bin", tmp_path / "state", tmp_path / "starts"
    bin_dir.mkdir()
    fake = bin_dir / "redis-server"
    fake.write_text(FAKE_SERVER.format(starts=starts, server=REDIS_SERVER,
                                       first_start=first_start.format(busy_port=busy.getsockname()[1])))
    fake.chmod(0o755)
    environment = {"PATH": f"{bin_dir}:/usr/local/bin:/usr/bin:/bin"}
    try:
        subprocess.run([str(SCRIPT), "start", str(state), "redis-full"], env=environment, check=True)
        entry = (state / "env").read_text().strip()
        port = int(entry.rsplit("port:", 1)[1].split(",")[0])
        assert entry.startswith("ZELVOR_TEST_REDIS_FULL=")
        assert answers_ping(port)
        # A port of the range outgoing connections take may be held by one that is closing
        # (where that range leaves room below it).
        ephemeral_first = int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
        assert port < ephemeral_first or ephemeral_first < 21000
    finally:
        subprocess.run([str(SCRIPT), "stop", str(state)], env=environment, check=True)
        busy.close()
    pids = [int(line) for line in starts.read_text().split()]
    assert len(pids) == starts_expected
    assert not [pid for pid in pids if running(pid)]
