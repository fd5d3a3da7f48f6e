#!/usr/bin/python3
"""A publisher's checkouts for the release-lineage checks: a bare `origin.git` whose `main` has two
commits (`base`, then `tip`) and whose branch `side` forks from `base` with one commit of its own
(`diverged`: one commit of main since the fork, one main lacks); `clone`, a full clone of it; and
`depth1`, a depth-1 clone of the tag `v-tip` (the `tip` commit), which has no `origin/main`.

    release_repo.py DIR    -> prints {"clone", "depth1", "base", "tip", "diverged"} as JSON

Importable too: `release_repo(DIR)` returns the same dictionary."""

import json
import os
import subprocess
import sys

IDENTITY = {"GIT_AUTHOR_NAME": "rel", "GIT_AUTHOR_EMAIL": "rel@example.invalid",
            "GIT_COMMITTER_NAME": "rel", "GIT_COMMITTER_EMAIL": "rel@example.invalid",
            "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null"}


def git(cwd, *args):
    env = dict(os.environ, **IDENTITY)
    return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True,
                          text=True).stdout.strip()


def commit(cwd, name):
    with open(os.path.join(cwd, name), "w") as f:
        f.write(name + "\n")
    git(cwd, "add", name)
    git(cwd, "commit", "-q", "-m", name)
    return git(cwd, "rev-parse", "HEAD")


def release_repo(root):
    os.makedirs(root, exist_ok=True)
    origin = os.path.join(root, "origin.git")
    seed = os.path.join(root, "seed")
    git(root, "init", "-q", "--bare", "-b", "main", origin)
    git(root, "init", "-q", "-b", "main", seed)
    base = commit(seed, "base")
    tip = commit(seed, "tip")
    git(seed, "tag", "v-tip", tip)
    git(seed, "checkout", "-q", "-b", "side", base)
    diverged = commit(seed, "side")
    git(seed, "push", "-q", origin, "main", "side", "v-tip")
    clone = os.path.join(root, "clone")
    git(root, "clone", "-q", origin, clone)
    depth1 = os.path.join(root, "depth1")
    git(root, "clone", "-q", "--depth", "1", "--branch", "v-tip", "file://" + origin, depth1)
    return {"clone": clone, "depth1": depth1, "base": base, "tip": tip, "diverged": diverged}


if __name__ == "__main__":
    print(json.dumps(release_repo(sys.argv[1])))
