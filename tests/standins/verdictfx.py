"""Stand-in for the test-gate script's verdict ledger: a project `P` cloned from a bare `origin`
(with `src/` and `docs/`), and seven verdict records `<ledger>/<sha>.json` as the gate would file
them. The newest record was judged in P at its HEAD, covering `src`, with `gatedTree` the covered
digest (`git ls-tree -r HEAD -- src | git hash-object --stdin`); the others fail named tests,
predate `covers`/`gatedTree`, or were disowned in a worktree that is gone.

As a library:
    box = VerdictBox(tmp_path)       # box.project, box.origin, box.ledger, box.shas
    box.push_upstream("src/lib.rs")  # a commit on origin's main, then fetched into P
From the command line:
    python3 verdictfx.py DIR   ->  {"project": ..., "ledger": ..., "shas": {...}}
"""

import json
import os
import subprocess
import sys

GIT_ENV = {"GIT_AUTHOR_NAME": "gate", "GIT_AUTHOR_EMAIL": "gate@example.invalid",
           "GIT_COMMITTER_NAME": "gate", "GIT_COMMITTER_EMAIL": "gate@example.invalid",
           "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull}


def git(cwd, *args, input=None):
    r = subprocess.run(["git", *args], cwd=cwd, env={**os.environ, **GIT_ENV}, input=input,
                       capture_output=True, text=True, check=True)
    return r.stdout.strip()


def covered_digest(repo, rev, *specs):
    listing = git(repo, "ls-tree", "-r", rev, "--", *specs)
    return git(repo, "hash-object", "--stdin", input=listing.rstrip("\n") + "\n")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class VerdictBox:
    def __init__(self, root):
        root = os.path.realpath(str(root))
        self.origin = os.path.join(root, "origin.git")
        self.project = os.path.join(root, "P")
        self.ledger = os.path.join(root, "ledger")
        self._pushes = 0
        os.makedirs(self.ledger, exist_ok=True)
        git(root, "init", "-q", "--bare", "-b", "main", self.origin)
        git(root, "clone", "-q", self.origin, self.project)
        git(self.project, "symbolic-ref", "HEAD", "refs/heads/main")
        write(os.path.join(self.project, "src", "lib.rs"), "pub fn one() -> u32 { 1 }\n")
        write(os.path.join(self.project, "docs", "readme.md"), "docs\n")
        git(self.project, "add", ".")
        git(self.project, "commit", "-q", "-m", "first")
        git(self.project, "push", "-q", "origin", "main")
        git(self.project, "fetch", "-q", "origin")
        self.head = git(self.project, "rev-parse", "HEAD")
        self.shas = self._records()

    def record(self, sha, at, **fields):
        write(os.path.join(self.ledger, f"{sha}.json"), json.dumps({"sha": sha, "at": at, **fields}))
        return sha

    def _records(self):
        base = {"atIso": "2026-12-01T10:00:00Z", "selection": "all", "targets": "26/26"}
        here = {**base, "worktree": self.project, "covers": "src"}
        stale = {**here, "gatedTree": "0" * 40, "passed": 3, "inconclusive": 0}
        return {
            "head": self.record(self.head, 1700, **here, gatedTree=covered_digest(self.project, "HEAD", "src"),
                                passed=26, inconclusive=0, failed=[]),
            "foo_path": self.record("b1" * 20, 1600, **stale, failed=["crate::tests::foo"]),
            "foo": self.record("b2" * 20, 1500, **stale, failed=["foo"]),
            "foobar": self.record("b3" * 20, 1400, **stale, failed=["foobar"]),
            "foo_bar": self.record("b4" * 20, 1300, **stale, failed=["foo::bar"]),
            "legacy": self.record("c1" * 20, 1200, **base, worktree=self.project, passed=26, failed=[]),
            "void": self.record("d1" * 20, 1100, **base, worktree=os.path.join(self.project, "gone"),
                                covers="src", gatedTree="1" * 40, passed=26, failed=[], state="void",
                                log="/var/log/gate.log"),
        }

    def push_upstream(self, *paths):
        """Commits a change to each of `paths` on origin's main from another clone, then fetches it
        into P."""
        self._pushes += 1
        other = self.project + f"-upstream-{self._pushes}"
        git(os.path.dirname(self.project), "clone", "-q", self.origin, other)
        for path in paths:
            write(os.path.join(other, path), f"upstream change {self._pushes}\n")
        git(other, "add", ".")
        git(other, "commit", "-q", "-m", f"upstream {self._pushes}")
        git(other, "push", "-q", "origin", "HEAD:main")
        git(self.project, "fetch", "-q", "origin")


if __name__ == "__main__":
    box = VerdictBox(sys.argv[1])
    print(json.dumps({"project": box.project, "origin": box.origin, "ledger": box.ledger, "shas": box.shas}))
