"""Stand-in for the project's test-gate script: writes what it would leave on a box (registrations
in the registry directory, `slot-*` lease directories, `queue/t-<n>` tickets, the gate-cap file)
so that `tarn gate` and the crew commands can read a real layout.

Process ids in a scenario are symbolic so a fixture can say which are alive:
  "@name"  a live process (one `sleep 600` per name, started on first use, killed by close());
  "!name"  a dead process: a distinct pid above the kernel's pid_max, which no process can have;
anything else (an int, "4242", 4242.0, " 4242", -1, null) is written as it is, so a test can feed
the reader malformed values.

As a library:
    fx = GateBox(tmp_path)
    fx.register(pid="@a", launcherPid="@launcher", session="s-1", started=100)
    fx.slot("slot-1", pid="@a", age=75)
    fx.ticket(3, pid="@b", landing=True)
    env = fx.env()          # TARN_GATE_REGISTRY_DIR, TMPDIR, TARN_GATE_CAP_FILE
    fx.close()

From a scenario (the same calls as JSON), also on the command line, where the live processes are
started in their own session and outlive the script (their pids are printed):
    python3 gatefx.py scenario.json DIR   ->  {"env": {...}, "pids": {"@a": 1234, ...}}
    {"cap": 4,
     "registrations": [{"file": "old.json", "pid": "!x", "session": "s-1"}, {"raw": "not json"}],
     "slots": [{"name": "slot-1", "pid": "@a", "session": "s-1", "worktree": "/w", "age": 75}],
     "tickets": [{"seq": 3, "pid": "@b", "landing": true, "age": 10}]}
"""

import itertools
import json
import os
import subprocess
import sys
import time


def pid_max():
    with open("/proc/sys/kernel/pid_max") as f:
        return int(f.read().strip())


class GateBox:
    def __init__(self, root, detach=False):
        self.root = str(root)
        self.registry = os.path.join(self.root, "gates")
        self.tmpdir = os.path.join(self.root, "tmp")
        self.slots = os.path.join(self.tmpdir, "cargo-test-gate.slots")
        self.cap_file = os.path.join(self.root, "gate-cap")
        self.detach = detach
        self.live = {}
        self.dead = {}
        self._files = itertools.count(1)
        os.makedirs(self.registry, exist_ok=True)
        os.makedirs(self.tmpdir, exist_ok=True)

    # Process ids.
    def pid(self, value):
        if isinstance(value, str) and value.startswith("@"):
            if value not in self.live:
                self.live[value] = subprocess.Popen(
                    ["sleep", "600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, start_new_session=self.detach)
            return self.live[value].pid
        if isinstance(value, str) and value.startswith("!"):
            if value not in self.dead:
                self.dead[value] = pid_max() + 1 + len(self.dead)
            return self.dead[value]
        return value

    def pids(self):
        out = {k: p.pid for k, p in self.live.items()}
        out.update(self.dead)
        return out

    # What the gate script leaves behind.
    def register(self, file=None, raw=None, **fields):
        """Writes one registration; returns its path. `file` defaults to `<pid>.json`."""
        for key in ("pid", "launcherPid", "cargoPid"):
            if key in fields:
                fields[key] = self.pid(fields[key])
        if file is None:
            file = f"{fields['pid']}.json" if "pid" in fields else f"entry-{next(self._files)}.json"
        path = os.path.join(self.registry, file)
        with open(path, "w") as f:
            f.write(raw if raw is not None else json.dumps(fields))
        return path

    def _entry(self, path, pid, session, worktree, age):
        os.makedirs(path, exist_ok=True)
        if pid is not None:
            with open(os.path.join(path, "pid"), "w") as f:
                f.write(f"{self.pid(pid)}\n")
        for name, text in (("session", session), ("worktree", worktree)):
            if text is not None:
                with open(os.path.join(path, name), "w") as f:
                    f.write(text + "\n")
        if age is not None:
            t = time.time() - age
            os.utime(path, (t, t))
        return path

    def slot(self, name, pid=None, session=None, worktree=None, age=None):
        return self._entry(os.path.join(self.slots, name), pid, session, worktree, age)

    def ticket(self, seq, pid=None, session=None, worktree=None, landing=False, age=None):
        name = seq if isinstance(seq, str) else f"t-{seq}"
        path = os.path.join(self.slots, "queue", name)
        os.makedirs(path, exist_ok=True)
        if landing:
            open(os.path.join(path, "landing"), "w").close()
        # The age last: writing the files inside moves the directory's mtime.
        return self._entry(path, pid, session, worktree, age)

    def cap(self, text):
        with open(self.cap_file, "w") as f:
            f.write(f"{text}\n")

    def env(self):
        return {"TARN_GATE_REGISTRY_DIR": self.registry, "TMPDIR": self.tmpdir,
                "TARN_GATE_CAP_FILE": self.cap_file}

    def scenario(self, s):
        if "cap" in s:
            self.cap(s["cap"])
        for r in s.get("registrations", []):
            self.register(**r)
        for sl in s.get("slots", []):
            self.slot(**sl)
        for t in s.get("tickets", []):
            self.ticket(**t)
        return self

    def alive(self):
        """The live processes this box started that are still running."""
        return {k for k, p in self.live.items() if p.poll() is None}

    def close(self):
        for p in self.live.values():
            p.kill()
            p.wait()
        self.live.clear()


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        scenario = json.load(f)
    box = GateBox(sys.argv[2], detach=True).scenario(scenario)
    print(json.dumps({"env": box.env(), "pids": box.pids()}))
