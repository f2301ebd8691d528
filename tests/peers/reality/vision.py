"""The server side of vless's "xtls-rprx-vision" flow, for reality_server.py. See README.md.

Both directions start padded: blocks of [16-byte user id, first block only] command,
content length (2), padding length (2), content, padding. Command 0 goes on, 1 ends the
padding (plain bytes follow inside the TLS), 2 ends it and the sender then writes on the
TCP connection itself, outside the TLS. Each side watches the first packets of both
directions for the inner TLS: once a TLS 1.3 server hello has gone by, the first inner
application data record a side sends ends its padding with command 2.
"""
import os
import socket
import struct
import threading

CONTINUE, END, DIRECT = 0, 1, 2
MAX_CONTENT = 8192 - 21
TLS13 = b"\x00\x2b\x00\x02\x03\x04"  # supported_versions in a server hello: 1.3


def flow_of(addons):
    """The flow named in the request's add-ons (a protobuf message, field 1 a string)."""
    def varint(b, p):
        v = shift = 0
        while True:
            if p >= len(b) or shift > 63:
                raise ValueError("add-ons: bad varint")
            v |= (b[p] & 0x7f) << shift
            p += 1
            if not b[p - 1] & 0x80:
                return v, p
            shift += 7
    p, flow = 0, ""
    while p < len(addons):
        key, p = varint(addons, p)
        if key & 7 == 2:
            n, p = varint(addons, p)
            if key >> 3 == 1:
                flow = addons[p:p + n].decode()
            p += n
        elif key & 7 == 0:
            _, p = varint(addons, p)
        else:
            raise ValueError("add-ons: unexpected wire type %d" % (key & 7))
    return flow


class Watch:
    """What the first packets of both directions (eight together) say about the inner traffic."""

    def __init__(self):
        self.lock = threading.Lock()
        self.left = 8
        self.is_tls = self.tls12 = self.direct_ok = False
        self.cipher = 0
        self.hello_left = 0

    def look(self, b):
        with self.lock:
            if self.left <= 0:
                return
            self.left -= 1
            if len(b) >= 6 and b[:3] == b"\x16\x03\x03" and b[5] == 2:
                self.is_tls = self.tls12 = True
                self.hello_left = struct.unpack(">H", b[3:5])[0] + 5
                if len(b) >= 79 and self.hello_left >= 79:
                    at = 44 + b[43]  # 5 record + 4 handshake + 2 version + 32 random, then the session id
                    if at + 2 <= len(b):
                        self.cipher = struct.unpack(">H", b[at:at + 2])[0]
            elif len(b) >= 6 and b[:2] == b"\x16\x03" and b[5] == 1:
                self.is_tls = True
            if self.hello_left > 0:
                seen = b[:self.hello_left]
                self.hello_left -= len(b)
                if TLS13 in seen:
                    self.direct_ok = self.cipher in (0x1301, 0x1302, 0x1303, 0x1304)
                    self.left = 0
                elif self.hello_left <= 0:
                    self.left = 0


def block(content, command, uuid, long_pad):
    n = len(content)
    if long_pad and n < 900:
        pad = int.from_bytes(os.urandom(2), "big") % 500 + 900 - n
    else:
        pad = os.urandom(1)[0]
    pad = min(pad, MAX_CONTENT - n)
    return (uuid or b"") + struct.pack(">BHH", command, n, pad) + content + os.urandom(pad)


class Unpad:
    """Takes one direction's blocks apart as bytes arrive."""

    def __init__(self, uuid):
        self.uuid = uuid
        self.state = "uuid"  # uuid, head, content, padding, end, direct
        self.buf = b""
        self.cmd = self.content = self.padding = 0
        self.blocks = 0

    def feed(self, data):
        """Returns (content, rest): rest is None while padding lasts, else the bytes after the last block."""
        out = []
        p = 0
        while p < len(data):
            if self.state in ("uuid", "head"):
                size = 16 if self.state == "uuid" else 5
                take = data[p:p + size - len(self.buf)]
                self.buf += take
                p += len(take)
                if len(self.buf) < size:
                    break
                if self.state == "uuid":
                    if self.buf != self.uuid:
                        raise ValueError("vision: the first block is not for this user")
                    self.state = "head"
                else:
                    self.cmd, self.content, self.padding = struct.unpack(">BHH", self.buf)
                    if self.cmd > DIRECT:
                        raise ValueError("vision: unknown command %d" % self.cmd)
                    self.state = "content"
                self.buf = b""
            elif self.state == "content":
                take = data[p:p + self.content]
                out.append(take)
                p += len(take)
                self.content -= len(take)
            elif self.state == "padding":
                skip = min(self.padding, len(data) - p)
                p += skip
                self.padding -= skip
            # a block can be over right after its head: no content, no padding
            if self.state == "content" and self.content == 0:
                self.state = "padding"
            if self.state == "padding" and self.padding == 0:
                self.blocks += 1
                self.state = ("head", "end", "direct")[self.cmd]
                if self.state != "head":
                    return b"".join(out), data[p:]
        return b"".join(out), None


def serve(tls, uuid, up, log):
    """Relays between `tls` (the TLS connection, the request header already read) and `up`.
    ZORV_VISION_HOSTILE makes the first downlink block wrong on purpose, for the client's tests."""
    watch = Watch()
    hostile = os.environ.get("ZORV_VISION_HOSTILE", "")

    def down():
        first, padding, direct = True, True, False
        try:
            while True:
                d = up.recv(65536)
                if not d:
                    break
                if direct:
                    tls.sock.sendall(d)
                    continue
                if not padding:
                    tls.send(d)
                    continue
                watch.look(d)
                out = [b"\0\0"] if first else []  # the vless answer: version 0, no add-ons
                if first and hostile:
                    tls.send(b"\0\0" + {"wrong-uuid": block(d[:100], CONTINUE, os.urandom(16), True),
                                        "bad-command": block(d[:100], 9, uuid, True),
                                        "cut": uuid + struct.pack(">BHH", CONTINUE, 1000, 0) + d[:10]}[hostile])
                    log("hostile", hostile)
                    break
                last = CONTINUE
                long_pad = watch.is_tls
                chunks = [d[i:i + MAX_CONTENT] for i in range(0, len(d), MAX_CONTENT)]
                for i, c in enumerate(chunks):
                    cmd = CONTINUE
                    final = i == len(chunks) - 1
                    if watch.is_tls and c[:3] == b"\x17\x03\x03" and len(c) >= 6:
                        padding = False
                        if final:
                            cmd = DIRECT if watch.direct_ok else END
                        out.append(block(c, cmd, uuid if first else None, True))
                        long_pad = False
                    elif not watch.tls12 and watch.left <= 1:
                        padding = False
                        cmd = END
                        out.append(block(c, END, uuid if first else None, long_pad))
                        out.append(b"".join(chunks[i + 1:]))
                        last = END
                        first = False
                        break
                    else:
                        if final and not padding:
                            cmd = DIRECT if watch.direct_ok else END
                        out.append(block(c, cmd, uuid if first else None, long_pad))
                    first = False
                    last = cmd
                tls.send(b"".join(out))
                if last == DIRECT:
                    direct = True
                    log("downlink direct")
                elif last == END:
                    log("downlink padding ended")
        except OSError:
            pass
        try:
            tls.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = threading.Thread(target=down, daemon=True)
    t.start()
    unpad = Unpad(uuid)
    data, tls.pending = tls.pending, b""
    mode = "padded"
    try:
        while True:
            if not data:
                data = tls.recv() if mode != "direct" else tls.sock.recv(65536)
                if not data:
                    if mode == "padded" and unpad.state in ("content", "padding") or unpad.buf:
                        log("session ended: the client closed inside a padded block")
                    break
            if mode != "padded":
                up.sendall(data)
                data = b""
                continue
            content, rest = unpad.feed(data)
            if content:
                watch.look(content)
                up.sendall(content)
            data = b""
            if rest is not None:
                # TlsConn reads the socket one record at a time: nothing past this record has
                # been read, so after command 2 the next bytes on the socket are the client's own.
                mode = "plain" if unpad.state == "end" else "direct"
                log("uplink direct" if mode == "direct" else "uplink padding ended", "after", unpad.blocks, "blocks")
                data = rest
    except ValueError as e:
        log("session ended:", e)
    except OSError:
        pass
    try:
        up.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    t.join()
