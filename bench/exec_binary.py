#!/usr/bin/python3
"""50 MB of random bytes, of text in 3-byte UTF-8 characters (€, 漢), of text in 4-byte ones
(emoji) and of ANSI-coloured compiler lines (GCC's form) through `tarn ssh box cat <file>`, each against
50 MB of letters the same way, in one run, from a client state folder through the mesh stand-in to
a logged-in daemon registered as machine `box`: the wall time of each, the daemon's and the
client's processor time for each, and the size of the output log each run leaves against the size
of its output. What arrives is compared with the file, byte for byte.

Random bytes are not UTF-8: the engine logs them as base64, and the client takes them back from
there; so it does with coloured lines, whose escapes would be longer than their base64; letters and
the UTF-8 texts are text, logged as they are. The mesh stand-in relays each non-ASCII character as
a `\\uXXXX` escape, a cost of the rig and not of tarn, which shows in the client's time.

Usage: /usr/bin/python3 bench/exec_binary.py [path/to/tarn] [rounds]   (default: build/release/tarn, 3)
Prints the median of each over interleaved rounds, the ratios, and the machine's load.
"""

import glob
import hashlib
import os
import resource
import shutil
import statistics
import subprocess
import time

from benchkit import arg, box_host, tarn_path
from daemonrun import cpu_seconds

BIG = 50_000_000


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def lines_of(pieces, size):
    """`size` bytes of lines made of `pieces` in turn, each line ended by a newline, cut at a line."""
    out = bytearray()
    i = 0
    while len(out) < size:
        line = pieces[i % len(pieces)]
        if len(out) + len(line) > size:
            break
        out += line
        i += 1
    out += b"\n" * (size - len(out))
    return bytes(out)


def texts():
    three = ["€ 漢字の文 ", "価格は 12€ です ", "東京 大阪 "]
    four = ["😀🎉 ", "🚀 launch 🌍 ", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢 "]
    line3 = [("".join(three[(k + j) % 3] for j in range(6)) + "\n").encode() for k in range(3)]
    line4 = [("".join(four[(k + j) % 3] for j in range(6)) + "\n").encode() for k in range(3)]
    # As GCC colours its diagnostics: each change of colour is an SGR sequence and an erase to the
    # end of the line.
    ansi = [(f"\x1b[01m\x1b[Ksrc/engine/part{k}.cpp:{10 + k}:{3 + k}:\x1b[m\x1b[K \x1b[01;31m\x1b[Kerror: "
             f"\x1b[m\x1b[K'\x1b[01m\x1b[Kvalue{k}\x1b[m\x1b[K' was not declared in this scope\n"
             f"   {10 + k} |   return \x1b[01;31m\x1b[Kvalue{k}\x1b[m\x1b[K;\n"
             f"      |          \x1b[01;31m\x1b[K^~~~~~\x1b[m\x1b[K\n").encode() for k in range(7)]
    return {"utf8-3": lines_of(line3, BIG), "utf8-4": lines_of(line4, BIG), "ansi": lines_of(ansi, BIG)}


def one(tarn, env, daemon, source, out):
    """(seconds, daemon processor seconds, log bytes, client processor seconds) of one run, its
    output checked."""
    cpu = cpu_seconds(daemon.pid)
    client = children_cpu()
    t0 = time.perf_counter()
    with open(out, "wb") as f:
        subprocess.run([tarn, "ssh", "box", f"cat {source}"], env=env, stdin=subprocess.DEVNULL, stdout=f,
                       stderr=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - t0
    client = children_cpu() - client
    spent = cpu_seconds(daemon.pid) - cpu
    if digest(out) != digest(source):
        raise SystemExit(f"the bytes of {source} came back changed")
    logs = glob.glob(os.path.join(daemon.home, "execs", "exec-*"))
    size = sum(os.path.getsize(os.path.join(d, "log.jsonl")) for d in logs if os.path.exists(os.path.join(d, "log.jsonl")))
    # Each finished run's log goes before the next: kept, they would fill the page cache.
    for d in logs:
        shutil.rmtree(d, ignore_errors=True)
    return wall, spent, size, client


def main():
    tarn = tarn_path()
    rounds = arg(2, 3)
    with box_host(tarn, "exec-binary-", {"TARN_EXEC_MAX_OUTPUT_BYTES": str(BIG * 4)}) as (env, tmp, daemon):
        files = {"letters": os.path.join(tmp, "letters"), "random": os.path.join(tmp, "random")}
        with open(files["random"], "wb") as f:
            f.write(os.urandom(BIG))
        with open(files["letters"], "wb") as f:
            f.write(b"a" * BIG)
        for name, data in texts().items():
            files[name] = os.path.join(tmp, name)
            with open(files[name], "wb") as f:
                f.write(data)
        out = os.path.join(tmp, "out")
        for source in files.values():
            one(tarn, env, daemon, source, out)
        got = {name: [] for name in files}
        order = list(files)
        for r in range(rounds):
            for name in (order if r % 2 == 0 else order[::-1]):
                got[name].append(one(tarn, env, daemon, files[name], out))
        med = {name: [statistics.median(v[i] for v in runs) for i in range(4)] for name, runs in got.items()}
        let = med["letters"]
        how = f"median of {rounds} interleaved rounds; load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
        print(f"tarn ssh 50 MB letters: {let[0] * 1000:.0f} ms, daemon CPU {let[1] * 1000:.0f} ms, client CPU "
              f"{let[3] * 1000:.0f} ms, log {let[2] / BIG:.2f}x the output  ({how}; bytes identical in every run)")
        for name in files:
            if name == "letters":
                continue
            m = med[name]
            print(f"  {name:8} {m[0] * 1000:6.0f} ms  ratio {m[0] / let[0]:.2f}   daemon CPU {m[1] * 1000:5.0f} ms  "
                  f"ratio {m[1] / max(let[1], 1e-3):.2f}   client CPU {m[3] * 1000:5.0f} ms  ratio "
                  f"{m[3] / max(let[3], 1e-3):.2f}   log {m[2] / 1e6:.1f} MB ({m[2] / BIG:.2f}x the output)")


if __name__ == "__main__":
    main()
