#!/usr/bin/python3
"""A stand-in for the evaluator agent, started as TARNKIT_LOOP_EVALUATOR_COMMAND or named `claude`
or `codex` on PATH. It appends one JSON line to $FAKE_EVALUATOR_JOURNAL: argv (the prompt last),
cwd, ANTHROPIC_BETAS (null when unset), whether standard input is closed (reads as end at once),
and its process group id. It prints $FAKE_EVALUATOR_OUTPUT (default a done verdict), writes
$FAKE_EVALUATOR_STDERR to standard error and exits with $FAKE_EVALUATOR_EXIT (default 0)."""

import json
import os
import select
import sys


def stdin_closed():
    try:
        ready, _, _ = select.select([sys.stdin], [], [], 0.5)
        return bool(ready) and sys.stdin.read(1) == ""
    except (OSError, ValueError):
        return True


def main():
    entry = {"argv": sys.argv, "cwd": os.getcwd(), "betas": os.environ.get("ANTHROPIC_BETAS"),
             "stdinClosed": stdin_closed(), "pgid": os.getpgid(0), "pid": os.getpid()}
    path = os.environ.get("FAKE_EVALUATOR_JOURNAL")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")
    sys.stdout.write(os.environ.get("FAKE_EVALUATOR_OUTPUT", '{"verdict":"done","reason":"fine"}\n'))
    sys.stderr.write(os.environ.get("FAKE_EVALUATOR_STDERR", ""))
    sys.exit(int(os.environ.get("FAKE_EVALUATOR_EXIT", "0")))


if __name__ == "__main__":
    main()
