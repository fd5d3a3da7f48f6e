"""An independent transcript digest of a bundle's `messages.jsonl`, for checking what tarn prints.

Every counted line (blank lines and `migration-report-` ids left out) is hashed as the canonical
JSON of {id, createdAt, content}: keys sorted at every depth, no white space, `createdAt` 0 unless
it is a non-negative integer, `content` null when absent; "\\n" between messages, none after the
last. A missing file is the empty transcript.

    /usr/bin/python3 tests/standins/digest.py <messages.jsonl>   prints "<count> <digest>"
"""

import hashlib
import json
import os
import sys

U64_MAX = 2**64 - 1


def created_at(value):
    if isinstance(value, bool) or not isinstance(value, int) or value < 0 or value > U64_MAX:
        return 0
    return value


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def message_text(message):
    return canonical({"id": message["id"], "createdAt": created_at(message.get("createdAt")),
                      "content": message.get("content")})


def digest_messages(messages):
    """(count, digest) of message objects, in order."""
    h = hashlib.sha256()
    count = 0
    for m in messages:
        if m["id"].startswith("migration-report-"):
            continue
        if count:
            h.update(b"\n")
        h.update(message_text(m).encode())
        count += 1
    return count, h.hexdigest()


def file_messages(path):
    if not os.path.exists(path):
        return
    with open(path, "rb") as f:
        for raw in f:
            line = raw.decode().strip()
            if line:
                yield json.loads(line)


def digest_file(path):
    return digest_messages(file_messages(path))


if __name__ == "__main__":
    n, d = digest_file(sys.argv[1])
    print(n, d)
