"""Sends one line to a Unix socket and prints the reply line: a client of the daemon's control
endpoint that shares no code with tarn.

Run: /usr/bin/python3 tests/standins/control_line.py SOCKET [LINE]
LINE (else standard input) is sent as given, followed by "\\n" unless it already ends with one.
Prints what came back up to and including the first "\\n" (or to the end of the stream) and exits
0; exits 1 when the connect fails or nothing came back within the time-out (5 s, or
--timeout SECS).

As a module: send_line(path, data, timeout=5.0) -> bytes (b"" when the daemon closed without a
reply); connect(path, timeout) and reply_line(socket) for a caller that sends in its own way. A
socket path too long for a Unix address is reached through its opened directory.
"""

import argparse
import os
import socket
import sys

# sun_path holds 108 bytes including the terminating zero.
_SUN_PATH_MAX = 107


def connect(path, timeout=5.0):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    raw = os.fsencode(path)
    if len(raw) <= _SUN_PATH_MAX:
        s.connect(raw)
        return s
    dir_fd = os.open(os.path.dirname(raw) or b".", os.O_PATH | os.O_DIRECTORY)
    try:
        s.connect(b"/proc/self/fd/%d/%s" % (dir_fd, os.path.basename(raw)))
    finally:
        os.close(dir_fd)
    return s


def reply_line(s):
    """What came back on the connected socket `s`, up to and including the first "\\n"."""
    reply = b""
    while not reply.endswith(b"\n"):
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        reply += chunk
    nl = reply.find(b"\n")
    return reply if nl < 0 else reply[: nl + 1]


def send_line(path, data, timeout=5.0):
    if isinstance(data, str):
        data = data.encode()
    with connect(path, timeout) as s:
        s.sendall(data)
        return reply_line(s)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("socket")
    ap.add_argument("line", nargs="?")
    ap.add_argument("--timeout", type=float, default=5.0)
    args = ap.parse_args()
    line = args.line if args.line is not None else sys.stdin.read()
    if not line.endswith("\n"):
        line += "\n"
    try:
        reply = send_line(args.socket, line, args.timeout)
    except OSError as e:
        print(f"control_line: {e}", file=sys.stderr)
        return 1
    if not reply:
        print("control_line: closed without a reply", file=sys.stderr)
        return 1
    sys.stdout.write(reply.decode("utf-8", "replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
