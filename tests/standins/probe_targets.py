"""Public URLs for the tunnel doctor to ask: loopback TLS listeners under a throw-away test
authority, one per scripted answer (status, headers, body, and how long to hold it), served from
an asyncio loop on a thread of the test's own process. Each connection records when it opened
(after the TLS handshake) and when its answer was about to be written, so a test can read how many
were open at once without any wall-clock bound. Trust the authority with SSL_CERT_FILE=ca_cert.
"""

import asyncio
import os
import ssl
import subprocess
import threading
import time

OPENSSL = "/usr/bin/openssl"


def make_authority(folder):
    """A CA and a server certificate for 127.0.0.1 in `folder`: (ca_cert, cert, key)."""
    ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(folder, "srv.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    subprocess.run([OPENSSL, "req", "-x509", *ec, "-keyout", ca_key, "-out", ca_cert, "-days", "2",
                    "-subj", "/CN=tarn test authority", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], check=True, capture_output=True)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    subprocess.run([OPENSSL, "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], check=True,
                   capture_output=True)
    subprocess.run([OPENSSL, "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "2", "-extfile", ext], check=True, capture_output=True)
    return ca_cert, cert, key


class ProbeTargets:
    def __init__(self, cert, key):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.servers = []
        # (host, "open" | "answer", time.monotonic(), request head)
        self.events = []
        self.lock = threading.Lock()

    def _record(self, host, what, head=b""):
        with self.lock:
            self.events.append((host, what, time.monotonic(), head))

    def add(self, status, headers=(), body=b"", hold=0.0):
        """A listener answering every request so; its host ("127.0.0.1:port")."""
        if isinstance(body, str):
            body = body.encode()

        async def handle(reader, writer):
            host = "127.0.0.1:%d" % writer.get_extra_info("sockname")[1]
            self._record(host, "open")
            head = b""
            try:
                while b"\r\n\r\n" not in head:
                    chunk = await reader.read(4096)
                    if not chunk:
                        return
                    head += chunk
                await asyncio.sleep(hold)
                self._record(host, "answer", head)
                lines = ["HTTP/1.1 %d Scripted" % status, *("%s: %s" % h for h in headers),
                         "content-length: %d" % len(body), "connection: close", "", ""]
                writer.write("\r\n".join(lines).encode() + body)
                await writer.drain()
            except (ConnectionError, ssl.SSLError):
                pass
            finally:
                writer.close()

        async def start():
            return await asyncio.start_server(handle, "127.0.0.1", 0, ssl=self.ctx)

        server = asyncio.run_coroutine_threadsafe(start(), self.loop).result(10)
        self.servers.append(server)
        return "127.0.0.1:%d" % server.sockets[0].getsockname()[1]

    def requests(self, host):
        with self.lock:
            return [e[3] for e in self.events if e[0] == host and e[1] == "answer"]

    def timeline(self):
        with self.lock:
            return sorted(self.events, key=lambda e: e[2])

    def stop(self):
        async def close():
            for s in self.servers:
                s.close()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
