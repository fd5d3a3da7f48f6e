"""Starts stand-in servers (server.py) by forking: a new Python that loads aiohttp, asyncio and what
the route modules import takes about 0.4 s of processor time before it serves, and a run of the
suite starts about a thousand stand-ins. This process loads all that once and forks a server for
each request; it serves nothing itself and runs no thread, so a fork copies no lock another thread
held.

Run: /usr/bin/python3 tests/standins/zygote.py SOCKET
It prints one JSON line, {"ready": true}, once it listens on the Unix socket SOCKET, and ends when
its standard input closes (a server it started ends when its own standard input closes, as one
started directly does). A request is one message on a connection: the JSON object {"argv": [...],
"env": {...}, "cwd": "..."} with two descriptors, the server's standard input and output; the
answer is the server's pid as text, with a pidfd of it (the server is not the caller's child, and
the pidfd tells its end without a pid that could be reused).
"""

import json
import os
import select
import signal
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import server  # noqa: E402  (aiohttp, asyncio and the serving helpers)

# What the route modules import; each server executes its modules afresh, finding these loaded.
for _ in server.route_modules():
    pass


def serve_one(request, fds):
    """In the child: become a stand-in server started with `request`, then end."""
    code = 0
    try:
        os.dup2(fds[0], 0)
        os.dup2(fds[1], 1)
        for fd in fds:
            os.close(fd)
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        os.environ.clear()
        os.environ.update(request["env"])
        os.chdir(request["cwd"])
        sys.argv = [os.path.join(HERE, "server.py"), *request["argv"]]
        server.asyncio.run(server.main())
    except SystemExit as e:
        code = e.code if isinstance(e.code, int) else 1
    except BaseException:
        import traceback
        traceback.print_exc()
        code = 1
    finally:
        try:
            sys.stdout.flush()
        except Exception:
            pass
        os._exit(code)


def main():
    path = sys.argv[1]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(64)
    # Servers that end are reaped by the system; none is waited for here.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    print(json.dumps({"ready": True}), flush=True)
    while True:
        readable, _, _ = select.select([listener, sys.stdin], [], [])
        if sys.stdin in readable and not os.read(sys.stdin.fileno(), 4096):
            break
        if listener not in readable:
            continue
        conn, _ = listener.accept()
        with conn:
            msg, fds, _, _ = socket.recv_fds(conn, 1 << 20, 2)
            if len(fds) != 2:
                for fd in fds:
                    os.close(fd)
                continue
            request = json.loads(msg)
            pid = os.fork()
            if pid == 0:
                listener.close()
                conn.close()
                serve_one(request, fds)
            for fd in fds:
                os.close(fd)
            try:
                pidfd = os.pidfd_open(pid)
            except OSError:
                conn.sendall(b"0")
                continue
            socket.send_fds(conn, [str(pid).encode()], [pidfd])
            os.close(pidfd)
    listener.close()
    for gone in (lambda: os.unlink(path), lambda: os.rmdir(os.path.dirname(path))):
        try:
            gone()
        except OSError:
            pass


if __name__ == "__main__":
    main()
