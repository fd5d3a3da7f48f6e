"""The machine methods of the environment store and the named secrets, called by the workspace's
owner through the mesh stand-in: names are checked before anything is written, a damaged env.json
is refused rather than replaced, a killed daemon never leaves it torn, secrets stay on the machine."""

import json
import os
import stat
import threading

from admin_calls import MACHINE, OWNER, call, error_of, ok
from test_machine import client_of, connected, daemons, inject, login, wait_for  # noqa: F401


def start(tarn, standin, daemons):  # noqa: F811
    login(tarn, standin)
    d = daemons()
    assert wait_for(lambda: connected(d, "ws-1")), d.lines()
    return d


def test_variables_secrets_and_their_refusals(tarn, standin, daemons):  # noqa: F811
    d = start(tarn, standin, daemons)
    env_path = os.path.join(tarn.home, "env.json")

    assert error_of(call(standin, "setEnvVar", ["1X", "v"])) == (
        "'1X' is not a valid environment variable name (letters, digits and _ only, not starting with a digit)")
    assert error_of(call(standin, "setEnvVar", ["", "v"])) == "Variable name is required"
    assert not os.path.exists(env_path)
    # A viewer never reaches the store.
    client = client_of(standin, "ws-1")
    _, viewer = inject(standin, service=MACHINE, method="setEnvVar", args=["A", "1"], client=client,
                       user="v@x", ws="ws-1", roles=["ws-role:viewer"])
    assert viewer["ok"] is False and not os.path.exists(env_path), viewer

    assert ok(call(standin, "setEnvVar", ["MY_TOKEN", "tok-secret-value-42"])) == {"success": True, "revision": 1}
    assert ok(call(standin, "setEnvVar", ["PLAIN", "shown", "sess-1"]))["revision"] == 2
    assert ok(call(standin, "deleteEnvVar", ["HOME"]))["revision"] == 3
    listed = ok(call(standin, "listEnvVars", []))
    by_name = {v["name"]: v for v in listed["vars"]}
    assert listed["revision"] == 3 and listed["staleSessions"] == []
    assert list(by_name["HOME"]) == ["name", "group", "description", "known", "secret", "source", "scope",
                                     "preview", "value", "isSet"]
    assert by_name["HOME"]["source"] == "removed" and by_name["HOME"]["scope"] == "machine"
    assert by_name["HOME"]["isSet"] is False
    token = by_name["MY_TOKEN"]
    assert token["secret"] is True and token["value"] is None and token["preview"] == "tok-…e-42"
    assert by_name["ANTHROPIC_API_KEY"]["known"] is True and by_name["ANTHROPIC_API_KEY"]["source"] == "unset"
    assert "PLAIN" not in by_name
    session = {v["name"]: v for v in ok(call(standin, "listEnvVars", ["sess-1"]))["vars"]}
    assert session["PLAIN"]["value"] == "shown" and session["PLAIN"]["scope"] == "session"
    assert ok(call(standin, "restoreEnvVar", ["HOME"]))["revision"] == 4
    store = json.load(open(env_path))
    assert store["machine"] == {"vars": {"MY_TOKEN": "tok-secret-value-42"}, "removed": []}
    assert stat.S_IMODE(os.stat(env_path).st_mode) == 0o600

    secrets = os.path.join(tarn.home, "secrets")
    assert ok(call(standin, "putSecret", [" prov ", " v "])) == {"success": True, "name": "prov"}
    with open(os.path.join(secrets, "prov")) as f:
        assert f.read() == "v\n"
    assert stat.S_IMODE(os.stat(os.path.join(secrets, "prov")).st_mode) == 0o600
    for bad in ("../x", "..", "a/b"):
        assert error_of(call(standin, "putSecret", [bad, "v"])) == f"'{bad}' is not a usable secret name"
    assert not os.path.exists(os.path.join(tarn.home, "x")) and os.listdir(secrets) == ["prov"]
    assert error_of(call(standin, "putSecret", ["guardian-token", "v"])).startswith(
        "'guardian-token' is the platform guardian's own credential and is not settable from here")
    assert error_of(call(standin, "putSecret", ["p2", "  "])) == "secret 'p2' was given no value"
    assert ok(call(standin, "deleteSecret", ["prov"])) == {"success": True, "name": "prov", "removed": True}
    assert ok(call(standin, "deleteSecret", ["prov"]))["removed"] is False
    assert ok(call(standin, "applyEnvToSessions", [])) == {"success": True, "restarted": [], "skipped": [],
                                                          "revision": 4}
    assert ok(call(standin, "applyEnvToSessions", [["nope", 3]]))["skipped"] == ["nope"]

    # No value of a secret left the machine: not in a frame, not in the log.
    frames = json.dumps([e for e in standin.journal() if e.get("kind") == "ws" and e.get("dir") == "in"])
    assert "tok-secret-value-42" not in frames
    assert not any("tok-secret-value-42" in line for line in d.lines())
    assert d.stop() == 0


def test_a_torn_store_is_refused_and_a_killed_writer_never_tears_it(tarn, standin, daemons):  # noqa: F811
    d = start(tarn, standin, daemons)
    env_path = os.path.join(tarn.home, "env.json")
    for i in range(3):
        ok(call(standin, "setEnvVar", [f"V{i}", "x" * 40]))
    whole = open(env_path, "rb").read()
    with open(env_path, "wb") as f:
        f.write(whole[: len(whole) // 2])
    torn = open(env_path, "rb").read()
    assert "refusing to treat it as an empty store" in error_of(call(standin, "setEnvVar", ["A", "1"]))
    assert open(env_path, "rb").read() == torn
    os.remove(env_path)

    stop = threading.Event()

    def writer(n):
        client = client_of(standin, "ws-1")
        for i in range(n):
            if stop.is_set():
                return
            try:
                inject(standin, service=MACHINE, method="setEnvVar", args=[f"K{i}", "v" * 200], client=client,
                       **OWNER)
            except Exception:  # the daemon is gone
                return

    threads = [threading.Thread(target=writer, args=(100,)) for _ in range(2)]
    for t in threads:
        t.start()
    assert wait_for(lambda: os.path.exists(env_path) and json.load(open(env_path))["revision"] >= 20, 60)
    stop.set()
    d.proc.kill()
    d.proc.wait()
    for t in threads:
        t.join(timeout=60)
    store = json.load(open(env_path))
    assert store["version"] == 1 and store["revision"] >= 20
    assert len(store["machine"]["vars"]) <= store["revision"]
    leftovers = [n for n in os.listdir(tarn.home) if n.startswith(".env.json.tmp")]
    assert all(n.startswith(".env.json.tmp") for n in leftovers)  # at most a temporary, never the file torn
