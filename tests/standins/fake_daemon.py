"""A stand-in for the daemon's control endpoint: a real Unix socket that answers the way a test
asks, and journals every request line it receives, byte for byte.

    fake_daemon.py --socket PATH --journal FILE --mode MODE [--reply TEXT]

Modes:
  reply    read one request line, answer TEXT as given (it may hold blanks and "\\r\\n"), close
  silent   read one request line and never answer (the connection stays open)
  close    read one request line and close without answering
  stale    bind, then close the socket and leave its file behind: every connect is refused
  backlog  listen with a full backlog and accept nothing until standard input says "accept",
           then serve as `reply`

A path too long for a socket address is bound through its opened directory. When listening, the
stand-in prints one JSON line ({"socket": PATH}) and serves until its standard input closes. The
journal holds, for every connection that sent anything, the bytes read (up to and including the
first line feed, or to the end of the stream). Runs as any user: it needs no package beyond the
standard library, so a test can run it from a copy as another account.
"""

import argparse
import errno
import json
import os
import socket
import sys
import threading

SUN_PATH_MAX = 107


def socket_text(path):
    """The address to bind: the path itself, or the /proc form through its opened directory."""
    if len(os.fsencode(path)) <= SUN_PATH_MAX:
        return path, None
    dirfd = os.open(os.path.dirname(path) or ".", os.O_PATH | os.O_DIRECTORY)
    return f"/proc/self/fd/{dirfd}/{os.path.basename(path)}", dirfd


def read_request(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
        if b"\n" in data:
            data = data[: data.index(b"\n") + 1]
    return data


class Journal:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def add(self, data):
        with self.lock, open(self.path, "ab") as f:
            f.write(data)


def serve_connection(conn, mode, reply, journal, held):
    data = read_request(conn)
    if data:
        journal.add(data)
    if mode == "silent":
        held.append(conn)  # never answered, never closed while we run
        return
    if mode != "close":
        try:
            conn.sendall(reply)
        except OSError:
            pass
    conn.close()


def accept_loop(srv, mode, reply, journal, held):
    while True:
        try:
            conn, _ = srv.accept()
        except OSError:
            return
        threading.Thread(target=serve_connection, args=(conn, mode, reply, journal, held), daemon=True).start()


def fill_backlog(srv, address):
    """Connects to ourselves until the next connect would be refused with EAGAIN."""
    fillers = []
    for _ in range(64):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect(address)
        except BlockingIOError:
            c.close()
            return fillers
        except OSError as e:
            c.close()
            if e.errno == errno.EAGAIN:
                return fillers
            raise
        fillers.append(c)
    raise RuntimeError("the backlog never filled")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--journal", required=True)
    ap.add_argument("--mode", default="reply", choices=["reply", "silent", "close", "stale", "backlog"])
    ap.add_argument("--reply", default='{"ok":true}\n')
    a = ap.parse_args()
    reply = os.fsencode(a.reply)
    journal = Journal(a.journal)
    held = []

    address, _dirfd = socket_text(a.socket)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(address)
    if a.mode == "stale":
        srv.close()
    elif a.mode == "backlog":
        srv.listen(0)
        fillers = fill_backlog(srv, address)
    else:
        srv.listen(16)
        threading.Thread(target=accept_loop, args=(srv, a.mode, reply, journal, held), daemon=True).start()
    print(json.dumps({"socket": a.socket}), flush=True)

    for line in sys.stdin:
        if a.mode == "backlog" and line.strip() == "accept":
            threading.Thread(target=accept_loop, args=(srv, "reply", reply, journal, held), daemon=True).start()
            for f in fillers:
                f.close()
    os._exit(0)


if __name__ == "__main__":
    main()
