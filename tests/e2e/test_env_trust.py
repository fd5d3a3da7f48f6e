"""A `.env` that another user could have written is not imported: `tarn` says so in one line and
neither it nor the supervisor and daemon it starts carry what the file sets."""

import os
import signal
import subprocess
import time

import pytest

TARN = os.environ.get("TARN_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "test", "tarn")
NOBODY = 65534


def environ_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return f.read().split(b"\0")


def wait_for_pid(path, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open(path) as f:
                text = f.read().strip()
            if text.isdigit():
                return int(text)
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return None


@pytest.mark.skipif(os.geteuid() != 0, reason="handing files to another user needs root")
@pytest.mark.parametrize("case", ["file of nobody", "world-writable file", "home of nobody", "private file"])
def test_unsafe_env_is_not_imported(tarn, tmp_path, case):
    home = tarn.home
    os.chmod(home, 0o700)
    env_file = os.path.join(home, ".env")
    with open(env_file, "w") as f:
        f.write("LD_PRELOAD=/x.so\n" if case != "private file" else "TARN_ENV_TRUST_MARK=1\n")
    os.chmod(env_file, 0o666 if case == "world-writable file" else 0o600)
    if case == "file of nobody":
        os.chown(env_file, NOBODY, NOBODY)
    if case == "home of nobody":
        os.chown(home, NOBODY, NOBODY)

    env = {k: v for k, v in tarn.env.items() if k not in ("LD_PRELOAD", "TARN_ENV_TRUST_MARK")}
    r = subprocess.run([TARN, "--version"], env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0
    if case == "private file":
        assert r.stderr == ""
    else:
        lines = r.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith(f"[tarn] not importing {env_file}: "), r.stderr
    if case == "home of nobody":
        return

    started = subprocess.run([TARN, "daemon", "start"], env=env, capture_output=True, text=True, timeout=60)
    sup = wait_for_pid(os.path.join(home, "supervisor.pid"))
    daemon = wait_for_pid(os.path.join(home, "daemon.pid"))
    try:
        assert started.returncode == 0, started.stderr
        assert sup and daemon
        for pid in (sup, daemon):
            seen = environ_of(pid)
            if case == "private file":
                assert b"TARN_ENV_TRUST_MARK=1" in seen
            else:
                assert not any(v.startswith(b"LD_PRELOAD=") for v in seen), pid
    finally:
        subprocess.run([TARN, "daemon", "stop"], env=env, capture_output=True, timeout=60)
        for pid in (sup, daemon):
            try:
                os.killpg(pid, signal.SIGKILL)
            except (OSError, TypeError):
                pass
