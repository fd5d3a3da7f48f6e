#!/usr/bin/python3
"""`tarn gate list` on a loaded box beside `ls -l` of the same two directories.

The box holds 100 registrations (a third live, the rest dead, some with live compiler children),
20 held lease slots and 50 queue tickets, laid out by the gate-script stand-in. While it runs, one
`yes >/dev/null` per CPU keeps every core busy: the roster is read exactly when gates saturate the
box, so it must cost directory reads and process-table look-ups, not process starts. The baseline
is one `ls -l` of the registry and one of the lease directory (two process starts that read the
same directories); `tarn version` is timed too, to show what starting the binary alone costs. The
three take turns round by round, so the load the box is under falls on each alike.

Usage: /usr/bin/python3 bench/gate_list.py [path/to/tarn]   (default: build/release/tarn)
"""

import os
import subprocess
import tempfile

from benchkit import busy_cores, medians, ratio_line, tarn_path
from gatefx import GateBox

RUNS = 21


def main():
    tarn = tarn_path()
    with tempfile.TemporaryDirectory() as root:
        box = GateBox(root)
        try:
            for i in range(100):
                live = i % 3 == 0
                box.register(pid=f"@g{i}" if live else f"!g{i}", launcherPid=f"@g{i}" if live else 0,
                             session=f"s-{i % 7}", worktree=f"/w/{i % 40}", started=1_700_000_000 + i,
                             phase="queued" if 40 <= i < 90 else "", cargoPid=f"@c{i}" if i % 10 == 1 else 0)
            for i in range(20):
                box.slot(f"slot-{i}", pid=f"@g{3 * i}", session=f"s-{i % 7}", worktree=f"/w/{i}", age=30 + i)
            for i in range(50):
                box.ticket(i + 1, pid=f"@g{3 * (i % 33)}", landing=i % 9 == 0, age=i)
            box.cap(4)
            env = dict(os.environ, TARN_HOME=os.path.join(root, "home"), HOME=root, **box.env())
            env.pop("TARNKIT_SESSION_ID", None)

            with busy_cores() as cores:
                def listing():
                    subprocess.run([tarn, "gate", "list"], env=env, stdout=subprocess.DEVNULL, check=True)

                def ls():
                    for d in (box.registry, box.slots):
                        subprocess.run(["ls", "-l", d], stdout=subprocess.DEVNULL, check=True)

                def start_only():
                    subprocess.run([tarn, "version"], env=env, stdout=subprocess.DEVNULL, check=True)

                t = medians({"tarn": listing, "ls": ls, "start": start_only}, RUNS, warmup=1)
                t_tarn, t_ls, t_start = t["tarn"], t["ls"], t["start"]
        finally:
            box.close()
    print(ratio_line("tarn gate list", t_tarn, "ls -l of both directories", t_ls, f"median of {RUNS}, {cores} CPUs loaded"))
    print(f"  of which starting tarn at all (`tarn version`): {t_start * 1000:.1f} ms")


if __name__ == "__main__":
    main()
