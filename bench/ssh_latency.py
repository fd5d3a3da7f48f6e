#!/usr/bin/python3
"""`tarn ssh box true` (the round trip of one command) and `tarn ssh box 'head -c 50000000 …'` (50 MB
of output streamed back) from a client state folder, through the mesh stand-in to a logged-in
`tarn __daemon_serve` registered as machine `box`, all in one run, against:

- the same commands run by `sh -c` here, and one machine call (`execPing`) posted through the same
  stand-in, the route's own round trip; and the floor of `tarn ssh box true`: `tarn --version` (the
  program's own start and end) plus four such calls;
- plain `ssh` to OpenSSH's sshd on a loopback port that the benchmark starts for itself;
- for the output, 50 MB of NUL bytes (each written `\\u0000` on the way) against 50 MB of letters,
  and the daemon's processor time for the letters against `cat` of the same bytes into a pipe.

Usage: /usr/bin/python3 bench/ssh_latency.py [path/to/tarn] [rounds]   (default: build/release/tarn, 3)
Prints the median wall time of each and the ratios. The stand-in relays every poll over HTTP in
Python, so the ratios bound the client's and the engine's own cost from above.
"""

import json
import os
import subprocess
import urllib.request

from benchkit import arg, box_host, loopback_sshd, medians, ratio_line, tarn_path

BIG = 50_000_000
GROUP = 4
ZEROS = f"head -c {BIG} /dev/zero"
LETTERS = f"head -c {BIG} /dev/zero | tr '\\0' a"


def quiet(cmd, env=None):
    return lambda: subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, check=True)


def cpu_seconds(pid):
    """Processor time (user and system) of a running process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def machine_call(url, token, method):
    """One call of a method of machine `box`, posted to the stand-in as a client posts it."""
    req = urllib.request.Request(f"{url}/ws-1/services/tarnkit-machine-box/{method}", data=b"[{}]", method="POST",
                                 headers={"content-type": "application/json", "authorization": f"Bearer {token}"})
    return lambda: json.loads(urllib.request.urlopen(req, timeout=30).read())


def cat_cpu(path):
    """Processor time of `cat` writing the file into a pipe that is read to its end here."""
    p = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
    while p.stdout.read(1 << 20):
        pass
    _, _, usage = os.wait4(p.pid, 0)
    return usage.ru_utime + usage.ru_stime


def main():
    tarn = tarn_path()
    rounds = arg(2, 3)
    with box_host(tarn, "ssh-latency-", {"TARN_EXEC_MAX_OUTPUT_BYTES": str(BIG * 2)}) as (env, tmp, daemon), \
            loopback_sshd() as sshd:
        with open(os.path.join(env["TARN_HOME"], "credentials.json")) as f:
            creds = json.load(f)
        steps = {
            "tarn ssh true": quiet([tarn, "ssh", "box", "true"], env),
            "sh -c true": quiet(["sh", "-c", "true"]),
            "tarn --version": quiet([tarn, "--version"], env),
            "one machine call": machine_call(creds["server"], creds["token"], "execPing"),
            "tarn ssh 50 MB zeros": quiet([tarn, "ssh", "box", ZEROS], env),
            "tarn ssh 50 MB letters": quiet([tarn, "ssh", "box", LETTERS], env),
            "sh -c 50 MB": quiet(["sh", "-c", ZEROS]),
        }
        if sshd:
            ssh, _, _ = sshd
            steps["ssh true"] = quiet(ssh + ["true"])
            steps["ssh 50 MB zeros"] = quiet(ssh + [ZEROS])
        got = medians(steps, rounds, warmup=1)
        how = f"median of {rounds}"
        print(ratio_line("tarn ssh box true", got["tarn ssh true"], "sh -c true", got["sh -c true"], how))
        print(ratio_line("tarn ssh box true", got["tarn ssh true"], "one machine call", got["one machine call"], how))
        # What a command that asks four machine calls (a run, its tail, the roster and the route)
        # cannot go under: the program's start and end, and the four round trips of the route.
        floor = got["tarn --version"] + 4 * got["one machine call"]
        print(f"tarn ssh box true: {got['tarn ssh true'] * 1000:.1f} ms   its floor (tarn --version "
              f"{got['tarn --version'] * 1000:.1f} ms + four machine calls): {floor * 1000:.1f} ms   over the floor "
              f"{(got['tarn ssh true'] - floor) * 1000:.1f} ms  ({how})")
        print(ratio_line(f"tarn ssh box '{ZEROS}'", got["tarn ssh 50 MB zeros"], "sh -c", got["sh -c 50 MB"], how))
        print(ratio_line("tarn ssh 50 MB zeros", got["tarn ssh 50 MB zeros"], "50 MB letters",
                         got["tarn ssh 50 MB letters"], how))
        if sshd:
            print(ratio_line("tarn ssh box true", got["tarn ssh true"], "ssh true (loopback sshd)", got["ssh true"]))
            print(ratio_line("tarn ssh 50 MB zeros", got["tarn ssh 50 MB zeros"], "ssh 50 MB zeros (loopback sshd)",
                             got["ssh 50 MB zeros"]))
        else:
            print("ssh to a loopback sshd: OpenSSH's sshd cannot run here, not measured")

        # The daemon's own work for the letters: its processor time over one run, against cat
        # writing the same bytes into a pipe. The system counts a process's time in ticks of 10 ms,
        # a tenth of one run's: each sample is the mean of GROUP runs in a row, the two interleaved.
        letters = os.path.join(tmp, "letters")
        with open(letters, "wb") as f:
            f.write(b"a" * BIG)
        spent, base = [], []
        for _ in range(rounds):
            before = cpu_seconds(daemon.pid)
            for _ in range(GROUP):
                quiet([tarn, "ssh", "box", f"cat {letters}"], env)()
            spent.append((cpu_seconds(daemon.pid) - before) / GROUP)
            base.append(sum(cat_cpu(letters) for _ in range(GROUP)) / GROUP)
        spent.sort()
        base.sort()
        print(f"daemon CPU for 50 MB of letters: {spent[len(spent) // 2] * 1000:.0f} ms   cat into a pipe: "
              f"{base[len(base) // 2] * 1000:.0f} ms   ratio {spent[len(spent) // 2] / max(base[len(base) // 2], 1e-3):.2f}"
              f"  ({how}, each the mean of {GROUP} runs)")


if __name__ == "__main__":
    main()
