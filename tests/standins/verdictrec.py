"""Writes gate verdict records as the project's test-gate script leaves them: `<dir>/<sha>.json`
for a judged commit, with the covered digest the gate computes (`git ls-tree -r <rev> -- <covers>`,
trailing line breaks dropped, one added, through `git hash-object --stdin`).

    write_verdict(verdict_dir, repo, covers="src", passed=26, targets="26/26", failed=[])
"""

import json
import subprocess
import time
from pathlib import Path


def covered_digest(repo, covers, rev="HEAD"):
    listing = subprocess.run(["git", "ls-tree", "-r", rev, "--", *covers.split()], cwd=repo, check=True,
                             capture_output=True, text=True).stdout.rstrip("\n")
    return subprocess.run(["git", "hash-object", "--stdin"], cwd=repo, check=True, capture_output=True, text=True,
                          input=listing + "\n").stdout.strip()


def write_verdict(verdict_dir, repo, rev="HEAD", covers="src", **fields):
    """The record for `rev` of `repo`; `fields` override or, set to None, drop the defaults."""
    sha = subprocess.run(["git", "rev-parse", rev], cwd=repo, check=True, capture_output=True,
                         text=True).stdout.strip()
    now = int(time.time())
    record = {"sha": sha, "at": now, "atIso": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now)),
              "worktree": str(repo), "selection": "all", "targets": "26/26", "covers": covers,
              "gatedTree": covered_digest(repo, covers, rev), "passed": 26, "inconclusive": 0, "failed": []}
    for k, v in fields.items():
        if v is None:
            record.pop(k, None)
        else:
            record[k] = v
    Path(verdict_dir).mkdir(parents=True, exist_ok=True)
    (Path(verdict_dir) / f"{sha}.json").write_text(json.dumps(record, indent=2))
    return record
