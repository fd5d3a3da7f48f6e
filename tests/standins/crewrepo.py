#!/usr/bin/python3
"""Stand-in crew repositories: a bare `origin.git` and its clone `lead` on `main`, shaped like the
project the crew machinery manages, and the helpers that put them in the states the crew verbs
must read (children ahead or stuck, an origin that moved, a dirty or staged lead, a hanging or dead
remote).

    crewrepo.py init DIR
    crewrepo.py [--fx DIR] child NAME [--commits K]   -> prints the child's worktree path
    crewrepo.py [--fx DIR] advance-origin K [--path P] | local-ahead K | diverge A B
    crewrepo.py [--fx DIR] lead-dirty PATH | lead-stage PATH
    crewrepo.py [--fx DIR] conflict NAME | squash-land NAME | rebase-stuck NAME
    crewrepo.py [--fx DIR] node-modules PATH...
    crewrepo.py [--fx DIR] hang-remote SECS | fail-remote
    crewrepo.py [--fx DIR] orphan NAME               -> an orphaned shell under .dev/worktree
    crewrepo.py [--fx DIR] store TREE NAME [--importable] [--files N]
    crewrepo.py [--fx DIR] age TREE SECS              -> dates everything under TREE back
    crewrepo.py [--fx DIR] marker SID WORKTREE [--area GLOB]... [--strict] [--dead TIME]
    crewrepo.py [--fx DIR] claim PATH SID
    crewrepo.py [--fx DIR] issues ID...

Without --fx the fixture is the nearest folder at or above the current one that holds
`origin.git`. Paths of lead-dirty, lead-stage and node-modules are relative to the lead.
`marker` writes a crew marker the way a crew child is fenced (worktree line, `area` lines, `strict`,
a `dead` tombstone line) and `claim` takes a claim the way the commit hook does (a symbolic link
named after the encoded path, pointing at the holder's id). `issues` files issues NNNN in the
lead's `.tarnkit/issues` (not committed), which the commit-msg hook checks ids against.
Importable too: `CrewRepo(fx)` has one method per command."""

import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_GATE = os.path.join(HERE, "fake_gate.sh")

IDENTITY = {"GIT_AUTHOR_NAME": "crew", "GIT_AUTHOR_EMAIL": "crew@example.invalid",
            "GIT_COMMITTER_NAME": "crew", "GIT_COMMITTER_EMAIL": "crew@example.invalid",
            "GIT_CONFIG_NOSYSTEM": "1"}

FILES = {
    "connector/src/cli.rs": "pub fn main() {}\n",
    "connector/src/tarnkit/mod.rs": "pub mod crew;\n",
    "connector/src/tarnkit/crew/mod.rs": "pub mod area;\n",
    "connector/src/tarnkit/crew/area/fenceable.rs":
        "// Files allowed past the line cap, with the cap each may reach.\n"
        "pub const GRANDFATHERED: &[(&str, usize)] = &[\n"
        "    (\"connector/src/cli.rs\", 2400),\n"
        "    (\"connector/src/tarnkit/crew/mod.rs\", 1800),\n"
        "];\n",
    "docs/a.md": "# a\n\nfirst line\n",
    # The repository's own drift rules, which the pre-commit hook runs with node: this one exits
    # with DRIFT_EXIT (0 when unset).
    "server/scripts/precommit-drift.mjs": "process.exit(Number(process.env.DRIFT_EXIT||0))\n",
}


def git(cwd, *args, check=True):
    env = dict(os.environ, **IDENTITY)
    r = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise SystemExit(f"crewrepo: git {' '.join(args)} in {cwd} failed:\n{r.stdout}{r.stderr}")
    return r.stdout.strip()


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


class CrewRepo:
    def __init__(self, fx):
        self.fx = os.path.abspath(fx)
        self.origin = os.path.join(self.fx, "origin.git")
        self.lead = os.path.join(self.fx, "lead")
        self.peer = os.path.join(self.fx, "peer")

    def init(self):
        os.makedirs(self.fx, exist_ok=True)
        git(self.fx, "init", "-q", "--bare", "-b", "main", self.origin)
        git(self.fx, "clone", "-q", self.origin, self.lead)
        git(self.lead, "checkout", "-q", "-B", "main")
        # Git runs of the program under test (a rebase, a merge) commit here too.
        git(self.lead, "config", "user.name", IDENTITY["GIT_AUTHOR_NAME"])
        git(self.lead, "config", "user.email", IDENTITY["GIT_AUTHOR_EMAIL"])
        for rel, text in FILES.items():
            write(os.path.join(self.lead, rel), text)
        gate = os.path.join(self.lead, "tools", "cargo-test-gate.sh")
        os.makedirs(os.path.dirname(gate), exist_ok=True)
        shutil.copyfile(FAKE_GATE, gate)
        os.chmod(gate, 0o755)
        git(self.lead, "add", "-A")
        git(self.lead, "commit", "-qm", "initial tree")
        git(self.lead, "push", "-q", "-u", "origin", "main")

    def wt(self, name):
        return os.path.join(self.lead, ".dev", "worktree", name)

    def child(self, name, commits=1):
        path = self.wt(name)
        git(self.lead, "worktree", "add", "-q", "-b", name, path, "origin/main")
        for i in range(commits):
            write(os.path.join(path, "connector", "src", f"{name}.rs"), f"// {name} {i}\n", "a")
            git(path, "add", "-A")
            git(path, "commit", "-qm", f"{name}: step {i + 1}")
        return path

    def _peer(self):
        if not os.path.isdir(self.peer):
            git(self.fx, "clone", "-q", self.origin, self.peer)
        git(self.peer, "checkout", "-q", "-B", "main", "origin/main", check=False)
        git(self.peer, "pull", "-q", "--ff-only", "origin", "main")
        return self.peer

    def advance_origin(self, k, path="docs/upstream.md"):
        peer = self._peer()
        for i in range(k):
            write(os.path.join(peer, path), f"upstream {i}\n", "a")
            git(peer, "add", "-A")
            git(peer, "commit", "-qm", f"upstream {i + 1}")
        git(peer, "push", "-q", "origin", "main")

    def local_ahead(self, k):
        for i in range(k):
            write(os.path.join(self.lead, "docs", "local.md"), f"local {i}\n", "a")
            git(self.lead, "add", "-A")
            git(self.lead, "commit", "-qm", f"local {i + 1}")

    def diverge(self, a, b):
        self.local_ahead(a)
        self.advance_origin(b)
        git(self.lead, "fetch", "-q", "origin")

    def lead_dirty(self, path):
        write(os.path.join(self.lead, path), "uncommitted\n", "a")

    def lead_stage(self, path):
        self.lead_dirty(path)
        git(self.lead, "add", "--", path)

    def conflict(self, name):
        """Child NAME and origin change the same line of docs/a.md."""
        path = self.wt(name) if os.path.isdir(self.wt(name)) else self.child(name, 0)
        git(path, "fetch", "-q", "origin")
        write(os.path.join(path, "docs", "a.md"), f"# a\n\nchild {name} line\n")
        git(path, "commit", "-qam", f"{name}: edit docs/a.md")
        peer = self._peer()
        write(os.path.join(peer, "docs", "a.md"), f"# a\n\norigin line for {name}\n")
        git(peer, "commit", "-qam", "origin: edit docs/a.md")
        git(peer, "push", "-q", "origin", "main")

    def squash_land(self, name):
        """Child NAME's branch lands on origin as one squashed commit, then origin moves on."""
        peer = self._peer()
        git(peer, "fetch", "-q", self.lead, f"{name}:refs/heads/{name}")
        git(peer, "merge", "-q", "--squash", name)
        git(peer, "commit", "-qm", f"squash {name}")
        git(peer, "commit", "-q", "--allow-empty", "-m", "after the squash")
        git(peer, "push", "-q", "origin", "main")

    def rebase_stuck(self, name):
        """Child NAME stopped mid-rebase on a conflict with origin."""
        self.conflict(name)
        path = self.wt(name)
        git(path, "fetch", "-q", "origin")
        git(path, "rebase", "origin/main", check=False)

    def node_modules(self, *paths):
        exclude = os.path.join(self.lead, ".git", "info", "exclude")
        write(exclude, "node_modules/\n", "a")
        for p in paths:
            pkg = os.path.normpath(os.path.join(self.lead, p))
            os.makedirs(os.path.join(pkg, "node_modules", ".bin"), exist_ok=True)
            write(os.path.join(pkg, "package.json"), '{"name": "%s"}\n' % os.path.basename(pkg))
        git(self.lead, "add", "-A")
        git(self.lead, "commit", "-qm", "packages")
        git(self.lead, "push", "-q", "origin", "main")

    def orphan(self, name):
        """A shell git has forgotten: a top-level name it shares with the lead and a `node_modules`
        link into the lead's own."""
        path = self.wt(name)
        write(os.path.join(path, "connector", "src", "left.rs"), "// left behind\n")
        os.makedirs(os.path.join(self.lead, "node_modules"), exist_ok=True)
        write(os.path.join(self.lead, "node_modules", "pkg.js"), "module.exports = 1;\n")
        os.symlink(os.path.join(self.lead, "node_modules"), os.path.join(path, "node_modules"))
        return path

    def store(self, tree, name, importable=False, files=2):
        """A legacy transcript store `.quarn/NAME` in TREE; importable when it holds session.json."""
        store = os.path.join(tree, ".quarn", name)
        for i in range(files):
            write(os.path.join(store, f"turn-{i}.jsonl"), '{"turn": %d}\n' % i)
        if importable:
            write(os.path.join(store, "session.json"), '{"id": "%s"}\n' % name)
        return store

    def age(self, tree, secs):
        """Every file and directory under TREE (links not followed) dated SECS seconds back."""
        t = time.time() - secs
        for d, dirs, files in os.walk(tree):
            for n in dirs + files:
                os.utime(os.path.join(d, n), (t, t), follow_symlinks=False)
        os.utime(tree, (t, t))

    def hang_remote(self, secs):
        git(self.lead, "config", "remote.origin.uploadpack", f"sleep {int(secs)}; git-upload-pack")

    def fail_remote(self):
        git(self.lead, "remote", "set-url", "origin", os.path.join(self.fx, "nowhere.git"))

    def common(self):
        return git(self.lead, "rev-parse", "--path-format=absolute", "--git-common-dir")

    def marker(self, sid, worktree, areas=(), strict=False, dead=None):
        lines = [str(worktree), f"# crew child {sid} may commit ONLY in the directory above (#0281)."]
        lines += [f"area {a}" for a in areas]
        if strict and areas:
            lines.append("strict")
        if dead is not None:
            lines += ["# DEAD (#0594): this child is no longer a crew member.", f"dead {dead}"]
        path = os.path.join(self.common(), "tarnkit-crew", sid)
        write(path, "\n".join(lines) + "\n")
        return path

    def claim(self, path, sid):
        store = os.path.join(self.common(), "tarnkit-crew-claims")
        os.makedirs(store, exist_ok=True)
        link = os.path.join(store, path.replace("%", "%%").replace("/", "%"))
        os.symlink(sid, link)
        return link

    def issues(self, *ids):
        store = os.path.join(self.lead, ".tarnkit", "issues")
        for i in ids:
            write(os.path.join(store, f"{int(i):04d}.md"), f'---\nid: "{int(i):04d}"\ntitle: "issue {int(i)}"\n---\n')
        return store


def find_fx(start):
    d = os.path.abspath(start)
    while True:
        if os.path.isdir(os.path.join(d, "origin.git")):
            return d
        up = os.path.dirname(d)
        if up == d:
            raise SystemExit("crewrepo: no fixture (a folder holding origin.git) at or above " + start)
        d = up


def main(argv):
    fx = None
    if argv[:1] == ["--fx"]:
        fx, argv = argv[1], argv[2:]
    if not argv:
        raise SystemExit(__doc__)
    cmd, args = argv[0], argv[1:]
    if cmd == "init":
        CrewRepo(args[0]).init()
        return
    repo = CrewRepo(fx or find_fx(os.getcwd()))
    if cmd == "child":
        k = int(args[args.index("--commits") + 1]) if "--commits" in args else 1
        print(repo.child(args[0], k))
    elif cmd == "advance-origin" and "--path" in args:
        repo.advance_origin(int(args[0]), args[args.index("--path") + 1])
    elif cmd in ("advance-origin", "local-ahead"):
        getattr(repo, cmd.replace("-", "_"))(int(args[0]))
    elif cmd == "diverge":
        repo.diverge(int(args[0]), int(args[1]))
    elif cmd in ("lead-dirty", "lead-stage", "conflict", "squash-land", "rebase-stuck"):
        getattr(repo, cmd.replace("-", "_"))(args[0])
    elif cmd == "node-modules":
        repo.node_modules(*args)
    elif cmd == "orphan":
        print(repo.orphan(args[0]))
    elif cmd == "store":
        n = int(args[args.index("--files") + 1]) if "--files" in args else 2
        print(repo.store(args[0], args[1], "--importable" in args, n))
    elif cmd == "age":
        repo.age(args[0], int(args[1]))
    elif cmd == "hang-remote":
        repo.hang_remote(args[0])
    elif cmd == "fail-remote":
        repo.fail_remote()
    elif cmd == "marker":
        areas = [args[i + 1] for i, a in enumerate(args) if a == "--area"]
        dead = args[args.index("--dead") + 1] if "--dead" in args else None
        print(repo.marker(args[0], args[1], areas, "--strict" in args, dead))
    elif cmd == "claim":
        print(repo.claim(args[0], args[1]))
    elif cmd == "issues":
        print(repo.issues(*args))
    else:
        raise SystemExit(f"crewrepo: unknown command {cmd}\n{__doc__}")


if __name__ == "__main__":
    main(sys.argv[1:])
