#!/usr/bin/python3
"""A stand-in for `systemctl`: installed under that name in a directory put first on PATH, it
journals each call's arguments as one line (joined by blanks) to the file named by
FAKE_SYSTEMCTL_JOURNAL and exits with the status in FAKE_SYSTEMCTL_EXIT (0 when unset), printing
FAKE_SYSTEMCTL_STDERR on standard error when that is set. It changes nothing on the computer.
"""

import os
import sys


def main():
    journal = os.environ.get("FAKE_SYSTEMCTL_JOURNAL")
    if journal:
        with open(journal, "a") as f:
            f.write(" ".join(sys.argv[1:]) + "\n")
    message = os.environ.get("FAKE_SYSTEMCTL_STDERR")
    if message:
        sys.stderr.write(message + "\n")
    return int(os.environ.get("FAKE_SYSTEMCTL_EXIT", "0"))


if __name__ == "__main__":
    sys.exit(main())
