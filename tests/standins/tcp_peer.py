"""A TCP peer for the port proxy: a loopback listener on a free port, run on a thread of the test
process itself, so it can never outlive the test that started it.

Modes:
  "echo"         every byte received is sent back; the peer's end of data ends the connection
  ("burst", n)   on connect, n bytes of a counting pattern are sent at once, then the sending
                 direction is shut; what the proxy sends is read and dropped
  ("hangup", n)  on connect, reads n bytes, then closes the connection (reading no more)

Use as a context manager:  with TcpPeer("echo") as peer: ... peer.port ...
`pattern(n)` gives the bytes a burst sends, for comparison.
"""

import socket
import threading


def pattern(n):
    return bytes(i * 7 % 251 for i in range(n))


class TcpPeer:
    def __init__(self, mode="echo"):
        self.mode = mode
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.conns = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            if self.mode == "echo":
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    conn.sendall(data)
                conn.shutdown(socket.SHUT_WR)
            elif self.mode[0] == "hangup":
                got = 0
                while got < self.mode[1]:
                    data = conn.recv(65536)
                    if not data:
                        break
                    got += len(data)
                conn.close()
            else:
                _, n = self.mode
                conn.sendall(pattern(n))
                conn.shutdown(socket.SHUT_WR)
                while conn.recv(65536):
                    pass
        except OSError:
            pass

    def close(self):
        self.stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        try:
            self.listener.close()
        except OSError:
            pass
        with self.lock:
            for c in self.conns:
                try:
                    c.close()
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
