#!/usr/bin/python3
"""`tarn scp` of one 32 MiB file (the largest one copy takes) up to and back from a logged-in
`tarn __daemon_serve` registered as machine `box` behind the mesh stand-in, from a client state
folder of the same account. Measured in one run, alternating:

- upload: `tarn scp f box:/dir/` (513 verified chunk commands and the final check) into a folder
  no other account can change (the shell appends each chunk) and into one every account can change
  (perl's writer checks every chunk), each against the same bytes piped into
  `tarn ssh box 'cat >> /dir/f'` in 32 slices of 1 MiB (the most standard input one `tarn ssh`
  takes), which verifies nothing;
- download: `tarn scp box:/dir/f out` (digest, base64 back, decode, check, write beside and rename)
  against `tarn ssh box 'cat /dir/f' > out`;
- both against `scp` to OpenSSH's sshd on a loopback port that the benchmark starts for itself.

Each line gives the median wall time, the client's peak resident set size (the largest over the
rounds) and the ratio to the baseline. The stand-in relays every request in Python, so the ratios
bound the copy's own cost from above.

Usage: /usr/bin/python3 bench/scp_copy.py [path/to/tarn] [rounds]   (default: build/release/tarn, 3)
"""

import os
import subprocess
import tempfile

from benchkit import arg, box_host, loopback_sshd, medians, tarn_path

SIZE = 33554432
SLICE = 1048576
GNU_TIME = "/usr/bin/time"


def peak_rss_kib(cmd, env=None, stdin=None, stdout=None):
    """Runs `cmd` to its end; its peak resident set size in KiB (None without GNU time), or an error
    when it fails. GNU time starts the command itself: a child forked from this process would count
    this process's own size as its peak."""
    with tempfile.NamedTemporaryFile("r") as peak:
        timed_cmd = [GNU_TIME, "-q", "-f", "%M", "-o", peak.name, *cmd] if os.path.exists(GNU_TIME) else cmd
        p = subprocess.run(timed_cmd, env=env, stdin=stdin or subprocess.DEVNULL, stdout=stdout or subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise RuntimeError(f"{cmd[:3]} failed: {p.stderr.decode(errors='replace')[-300:]}")
        text = peak.read().strip()
    return int(text) if text.isdigit() else None


def step(peaks, name, cmds, env=None, stdin_paths=(), stdout_path=None):
    """A timed step for `medians`: the commands `cmds` one after another (the k-th reading the k-th
    of `stdin_paths` when given), keeping the largest peak RSS of any of them under `name` in `peaks`."""
    def run():
        for k, cmd in enumerate(cmds):
            fin = open(stdin_paths[k], "rb") if stdin_paths else None
            fout = open(stdout_path, "wb") if stdout_path else None
            try:
                peaks[name] = max(peaks.get(name) or 0, peak_rss_kib(cmd, env, fin, fout) or 0) or None
            finally:
                for f in (fin, fout):
                    if f:
                        f.close()
    return name, run


def mib(kib):
    return f"{kib / 1024:.1f} MiB" if kib else "RSS not measured (no GNU time)"


def main():
    tarn = tarn_path()
    rounds = arg(2, 3)
    with box_host(tarn, "scp-copy-", {"TARN_EXEC_MAX_OUTPUT_BYTES": str(SIZE * 4)}) as (env, tmp, _), \
            loopback_sshd() as sshd:
        src = os.path.join(tmp, "f.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(SIZE))
        remote = os.path.join(tmp, "remote")
        os.mkdir(remote)
        shared = os.path.join(tmp, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        out = os.path.join(tmp, "out.bin")

        # `tarn ssh` takes at most 1 MiB of standard input, so its upload is the file in 1 MiB slices,
        # each appended on the host by cat: the same bytes, carried without any check.
        slices = []
        with open(src, "rb") as f:
            while chunk := f.read(SLICE):
                slices.append(os.path.join(tmp, f"slice{len(slices)}"))
                with open(slices[-1], "wb") as p:
                    p.write(chunk)
        cat_up = [[tarn, "ssh", "box", f"cat {'>' if k == 0 else '>>'} {remote}/cat.bin"] for k in range(len(slices))]

        rss = {}
        steps = dict([
            step(rss, "tarn scp upload", [[tarn, "scp", src, f"box:{remote}/"]], env),
            step(rss, "tarn scp upload, shared folder", [[tarn, "scp", src, f"box:{shared}/"]], env),
            step(rss, "tarn ssh cat upload", cat_up, env, stdin_paths=slices),
            step(rss, "tarn scp download", [[tarn, "scp", f"box:{remote}/f.bin", out]], env),
            step(rss, "tarn ssh cat download", [[tarn, "ssh", "box", f"cat {remote}/f.bin"]], env, stdout_path=out),
        ])
        if sshd:
            _, scp, host = sshd
            steps.update([step(rss, "scp upload", [[*scp, src, f"{host}:{remote}/scp.bin"]]),
                          step(rss, "scp download", [[*scp, f"{host}:{remote}/f.bin", out]])])
        # The warm-up puts the uploaded file in place before any timed download reads it.
        med = medians(steps, rounds, warmup=1)

        print(f"one {SIZE}-byte file, median of {rounds} rounds; peak RSS of the client process")
        for ours, way in (("tarn scp upload", "upload"), ("tarn scp upload, shared folder", "upload"),
                          ("tarn scp download", "download")):
            bases = [f"tarn ssh cat {way}"] + ([f"scp {way}"] if f"scp {way}" in med else [])
            for base in bases:
                print(f"{ours}: {med[ours] * 1000:.0f} ms, {mib(rss[ours])}   "
                      f"{base}: {med[base] * 1000:.0f} ms, {mib(rss[base])}   ratio {med[ours] / med[base]:.2f}")
        if "scp upload" not in med:
            print("scp over a loopback sshd: OpenSSH's sshd cannot run here, not measured")


if __name__ == "__main__":
    main()
