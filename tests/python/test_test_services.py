"""scripts/test-services when a Redis start goes wrong: the remote-store tests trust that the port
it names has a server listening, on a machine that other test runs keep busy."""
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time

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


# Stands in for redis-server: notes the pid and arguments of each start, and fails every start of
# the server with a memory limit (redis-full).
FAILING_FULL_SERVER = """#!/usr/bin/env bash
echo "$$ $*" >>"{starts}"
case " $* " in *" --maxmemory "*) exit 1 ;; esac
exec "{server}" "$@"
"""


@pytest.mark.skipif(REDIS_SERVER is None, reason="redis-server is not installed")
def test_a_start_that_fails_part_way_leaves_no_server_and_no_folder(tmp_path):
    # The caller of a failed start has no state to stop from (the Python fixtures never call
    # stop then), so the script itself must end what it had started.
    bin_dir, state, starts = tmp_path / "bin", tmp_path / "state", tmp_path / "starts"
    bin_dir.mkdir()
    fake = bin_dir / "redis-server"
    fake.write_text(FAILING_FULL_SERVER.format(starts=starts, server=REDIS_SERVER))
    fake.chmod(0o755)
    environment = {"PATH": f"{bin_dir}:/usr/local/bin:/usr/bin:/bin"}
    try:
        result = subprocess.run([str(SCRIPT), "start", str(state), "redis", "redis-full"], env=environment,
                                capture_output=True, text=True)
        assert result.returncode == 1
        assert "redis-server (redis-full) did not start" in result.stderr
        lines = [line.split() for line in starts.read_text().splitlines()]
        assert len(lines) == 4  # the plain server, then three attempts of the full one
        pids = [int(words[0]) for words in lines]
        folders = {pathlib.Path(words[words.index("--dir") + 1]).parent for words in lines}
        assert not [pid for pid in pids if running(pid)]
        assert not [folder for folder in folders if folder.exists()]
        assert not (state / "tmpdir").exists() and not (state / "env").exists()
    finally:
        subprocess.run([str(SCRIPT), "stop", str(state)], env=environment, check=True)


# Stands in for scripts/moto-server: at its first start another program takes the port it was
# given (closing every connection at once) before moto tries it; each start notes its pid.
FAKE_MOTO = '''import os, pathlib, runpy, subprocess, sys, time
starts = pathlib.Path("{starts}")
with starts.open("a") as record:
    record.write(f"{{os.getpid()}}\\n")
if len(starts.read_text().split()) == 1:
    port = sys.argv[sys.argv.index("-p") + 1]
    holder = subprocess.Popen([sys.executable, "{port_holder}", port, "{holding}"], start_new_session=True)
    pathlib.Path("{holder}").write_text(str(holder.pid))
    while not os.path.exists("{holding}"):
        time.sleep(0.01)
sys.argv[0] = "{moto_server}"
runpy.run_path("{moto_server}", run_name="__main__")
'''

PORT_HOLDER = '''import socket, sys
server = socket.create_server(("127.0.0.1", int(sys.argv[1])))
open(sys.argv[2], "w").close()
while True:
    server.accept()[0].close()
'''


@pytest.mark.skipif(not (pathlib.Path(sys.prefix) / "bin" / "moto_server").exists(),
                    reason="moto_server is not installed")
def test_s3_starts_on_another_port_when_its_port_was_taken_meanwhile(tmp_path):
    tree, state, starts, holder = tmp_path / "tree", tmp_path / "state", tmp_path / "starts", tmp_path / "holder"
    (tree / "scripts").mkdir(parents=True)
    script = tree / "scripts" / "test-services"
    shutil.copy(SCRIPT, script)
    (tree / ".venv").symlink_to(sys.prefix)
    (tmp_path / "port_holder.py").write_text(PORT_HOLDER)
    (tree / "scripts" / "moto-server").write_text(FAKE_MOTO.format(
        starts=starts, holder=holder, holding=tmp_path / "holding", port_holder=tmp_path / "port_holder.py",
        moto_server=SCRIPT.parent / "moto-server"))
    try:
        subprocess.run([str(script), "start", str(state), "s3"], check=True, timeout=120)
        services = dict(line.split("=", 1) for line in (state / "env").read_text().splitlines())
        port = int(services["ZELVOR_TEST_S3"].rsplit(":", 1)[1])
        assert len(starts.read_text().split()) == 2
        with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
            connection.sendall(b"GET /zelvor-test HTTP/1.0\r\n\r\n")
            assert connection.recv(64).startswith(b"HTTP/1.")
    finally:
        subprocess.run([str(script), "stop", str(state)], check=True)
        if holder.exists():
            os.kill(int(holder.read_text()), signal.SIGKILL)


def wait_until(condition):
    """Whether `condition()` came true within a minute (a guard against waiting forever)."""
    for _ in range(600):
        if condition():
            return True
        time.sleep(0.1)
    return False


@pytest.mark.skipif(REDIS_SERVER is None, reason="redis-server is not installed")
def test_servers_started_with_their_caller_stop_once_it_ends(tmp_path):
    # A test run that is killed or cut short never runs its own stop; without --with-caller its
    # servers and their folder outlived it, and piled up on a machine that runs the tests often.
    state = tmp_path / "state"
    caller = subprocess.Popen(["bash", "-c", '"$0" start --with-caller "$1" redis && exec sleep 600',
                               str(SCRIPT), str(state)])
    try:
        assert wait_until(lambda: (state / "watcher.pid").exists() or caller.poll() is not None)
        assert caller.poll() is None, "start failed"
        folder = pathlib.Path((state / "tmpdir").read_text().strip())
        server = int((folder / "redis" / "redis.pid").read_text())
        entry = (state / "env").read_text().strip()
        assert answers_ping(int(entry.rsplit("port:", 1)[1].split(",")[0]))
    finally:
        caller.kill()
        caller.wait()
    assert wait_until(lambda: not (state / "tmpdir").exists() and not folder.exists() and not running(server))
    assert not (state / "watcher.pid").exists()
