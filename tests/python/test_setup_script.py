"""scripts/setup on a machine without CPython 3.12: it must stop with its own message alone."""
import pathlib
import shutil
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "setup"
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# Every Debian package counts as installed, so the script never reaches apt-get.
FAKE_DPKG_QUERY = "#!/bin/sh\nprintf 'install ok installed'\n"


def test_without_python312_the_only_complaint_is_the_missing_interpreter(tmp_path):
    if shutil.which("python3.12", path=SYSTEM_PATH):
        pytest.skip("this machine has a system CPython 3.12")
    (tmp_path / "scripts").mkdir()
    shutil.copy(SCRIPT, tmp_path / "scripts" / "setup")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dpkg-query").write_text(FAKE_DPKG_QUERY)
    (bin_dir / "dpkg-query").chmod(0o755)
    result = subprocess.run([str(tmp_path / "scripts" / "setup")], capture_output=True, text=True,
                            env={"PATH": f"{bin_dir}:{SYSTEM_PATH}", "HOME": str(tmp_path)})
    assert (result.returncode, result.stderr) == (
        1, "setup: CPython 3.12 not found (looked in pyenv and on PATH)\n")
    assert not (tmp_path / ".venv").exists()
