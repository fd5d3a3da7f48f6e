"""Writes legacy quarn stores as the earlier product left them on a computer: `<project>/.quarn/`
holding per session `<sid>/session.json`, `messages.jsonl` and, when given, `config.json` and
`inbox.jsonl` (the session shape of mkbundle.py, without a bundle manifest).

    make_store(project, [mkbundle.session(...), ...]) -> the store's path
    quick_store(project, {"s1": 3, "s2": 3}) -> the store's path, sessions of n messages each

`project` may lie at any depth below a root; its folders are made as needed.

Run: /usr/bin/python3 tests/standins/mkquarn.py <project> <sid>=<messages> ...
"""

import json
import os
import sys

import mkbundle


def make_store(project, sessions):
    store = os.path.join(project, ".quarn")
    for s in sessions:
        folder = os.path.join(store, s["sid"])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "session.json"), "w") as f:
            json.dump(s["record"], f, indent=2)
        mkbundle.write_lines(os.path.join(folder, "messages.jsonl"), s["messages"])
        if s["config"] is not None:
            with open(os.path.join(folder, "config.json"), "w") as f:
                json.dump(s["config"], f, indent=2)
        if s["inbox"] is not None:
            mkbundle.write_lines(os.path.join(folder, "inbox.jsonl"), s["inbox"])
    os.makedirs(store, exist_ok=True)
    return store


def quick_store(project, counts):
    return make_store(project, [mkbundle.session(sid, mkbundle.messages_of(n, prefix=f"{sid}-m"), project)
                                for sid, n in counts.items()])


if __name__ == "__main__":
    counts = {}
    for arg in sys.argv[2:]:
        sid, _, n = arg.partition("=")
        counts[sid] = int(n or 3)
    print(quick_store(sys.argv[1], counts))
