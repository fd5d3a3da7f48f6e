"""What the document and log sockets of the stand-in share: the binary frame (a little-endian u32
header length, a JSON header, the body), the connect handshake, journaling of every frame, and
the scenario switches, each named with the socket's prefix ("docs_" or "logs_"):

  <p>_handshake   "noise": junk, then a frame of another type, then "connected";
                  "silent": never answer; "close": close before answering;
                  "reject": {"type": "error", "message": "workspace not found"};
                  "reject_nomsg": {"type": "error"}
  <p>_silent      true: after the handshake, answer nothing at all (not even pings)
  <p>_stop_reading
                  true: after the handshake, never read the socket again, so that the client's
                  writes back up once the buffers between are full; "chatty": the same, but a
                  text frame {"type": "noise"} goes out every 100 ms, so the socket never looks
                  silent
  <p>_script      a list of scripted answers, one taken per operation request in place of the
                  real answer; each is a list of frames: {"text": str}, {"header": obj,
                  "body": str, "pad": n} (binary; n bytes "x" after the body) or {"raw": str}
                  (raw binary, latin-1). "$rid" in a text
                  or a header value becomes the request's rid. An empty list withholds the answer.
"""

import asyncio
import json
import struct

from aiohttp import web, WSMsgType


def frame(header: dict, body: bytes = b"") -> bytes:
    h = json.dumps(header, separators=(",", ":")).encode()
    return struct.pack("<I", len(h)) + h + body


def unframe(data: bytes):
    if len(data) < 4:
        return None
    (n,) = struct.unpack("<I", data[:4])
    if 4 + n > len(data):
        return None
    try:
        header = json.loads(data[4:4 + n])
    except ValueError:
        return None
    if not isinstance(header, dict):
        return None
    return header, data[4 + n:]


class WireSession:
    """One accepted socket: sends and receives with journaling, and runs the scripted answers."""

    def __init__(self, standin, request, prefix):
        self.standin = standin
        self.path = request.raw_path  # as the client wrote it
        self.prefix = prefix
        self.ws = web.WebSocketResponse(max_msg_size=0, autoping=True)

    def sw(self, name, default=None):
        return self.standin.switch(f"{self.prefix}_{name}", default)

    async def send_text(self, obj):
        text = obj if isinstance(obj, str) else json.dumps(obj, separators=(",", ":"))
        self.standin.record_ws(self.path, "out", "text", text)
        await self.ws.send_str(text)

    async def send_binary(self, data: bytes):
        self.standin.record_ws(self.path, "out", "binary", data)
        await self.ws.send_bytes(data)

    async def handshake(self, request, connected: dict):
        """Accepts the upgrade and answers the connect frame. False when the scenario ends the
        socket here."""
        await self.ws.prepare(request)
        mode = self.sw("handshake")
        async for msg in self.ws:
            if msg.type == WSMsgType.TEXT:
                self.standin.record_ws(self.path, "in", "text", msg.data)
                try:
                    first = json.loads(msg.data)
                except ValueError:
                    continue
                if not isinstance(first, dict) or first.get("type") != "connect":
                    continue
                self.connect_frame = first
                break
        else:
            return False
        if mode == "silent":
            async for msg in self.ws:
                pass
            return False
        if mode == "close":
            await self.ws.close()
            return False
        if mode in ("reject", "reject_nomsg"):
            err = {"type": "error"}
            if mode == "reject":
                err["message"] = "workspace not found"
            await self.send_text(err)
            await self.ws.close()
            return False
        if mode == "noise":
            await self.send_text("this is not json")
            await self.send_binary(b"\x00\x01")
            await self.send_text({"type": "hello"})
        await self.send_text(connected)
        stop = self.sw("stop_reading")
        if stop:
            # aiohttp stops reading the transport once its queue of unread frames is full.
            for _ in range(36000):
                if stop == "chatty":
                    try:
                        await self.ws.send_str('{"type":"noise"}')
                    except (ConnectionError, RuntimeError):
                        return False
                await asyncio.sleep(0.1)
            return False
        return True

    async def scripted(self, rid):
        """Sends the next scripted answer for a request; False when none is scripted."""
        script = self.sw("script")
        if not script:
            return False
        answer = script.pop(0)
        for f in answer:
            if "text" in f:
                await self.send_text(f["text"].replace("$rid", str(rid)))
            elif "header" in f:
                header = {k: (rid if v == "$rid" else v) for k, v in f["header"].items()}
                await self.send_binary(frame(header, f.get("body", "").encode() + b"x" * f.get("pad", 0)))
            elif "raw" in f:
                await self.send_binary(f["raw"].encode("latin-1"))
            elif f.get("close"):
                await self.ws.close()
        return True

    async def messages(self):
        """Inbound operation requests as ("text", obj) or ("binary", (header, body)); pings are
        answered here, and everything is swallowed while the socket is silent."""
        async for msg in self.ws:
            if msg.type == WSMsgType.TEXT:
                self.standin.record_ws(self.path, "in", "text", msg.data)
                if self.sw("silent"):
                    continue
                try:
                    obj = json.loads(msg.data)
                except ValueError:
                    continue
                if not isinstance(obj, dict):
                    continue
                if obj.get("type") == "ping":
                    await self.send_text({"type": "pong"})
                    continue
                yield "text", obj
            elif msg.type == WSMsgType.BINARY:
                self.standin.record_ws(self.path, "in", "binary", msg.data)
                if self.sw("silent"):
                    continue
                parts = unframe(msg.data)
                if parts is not None:
                    yield "binary", parts
        self.standin.record_ws(self.path, "in", "close", None)
