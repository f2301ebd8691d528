"""An HTTP/1.1 front for tests: answers one request per connection, then pipes the rest
of the connection to a TCP backend (a real proxy server such as v2ray's plain inbound).

--mode upgrade: the request must be `GET <path>` with `Connection: Upgrade` and
  `Upgrade: websocket`; the answer is `101 Switching Protocols` (the httpupgrade
  transport: an Upgrade exchange, then the bare connection).
--mode plain: any method on <path>; the answer is `200 OK` and the connection then
  carries the tunnel both ways (the http transport without TLS).
Written from RFC 9110 (Upgrade, 101) and RFC 9112 (message syntax), not from a client."""
import argparse
import socket
import sys
import threading


def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(conn, args):
    with conn:
        buf = b""
        while b"\r\n\r\n" not in buf:
            d = conn.recv(4096)
            if not d or len(buf) > 65536:
                return
            buf += d
        head, rest = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        fields = {}
        for l in lines[1:]:
            k, _, v = l.partition(":")
            fields.setdefault(k.strip().lower(), []).append(v.strip())
        ok = target == args.path and version == "HTTP/1.1" and "host" in fields
        if args.mode == "upgrade":
            ok = ok and method == "GET" and "websocket" in [v.lower() for v in fields.get("upgrade", [])] and \
                any("upgrade" in v.lower() for v in fields.get("connection", []))
        if args.host and fields.get("host", [""])[0] != args.host:
            ok = False
        if not ok:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        answer = b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n" \
            if args.mode == "upgrade" else b"HTTP/1.1 200 OK\r\n\r\n"
        back = socket.create_connection(("127.0.0.1", args.backend))
        with back:
            conn.sendall(answer)
            if rest:
                back.sendall(rest)
            t = threading.Thread(target=pipe, args=(back, conn), daemon=True)
            t.start()
            pipe(conn, back)
            t.join()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--backend", type=int, required=True)
    p.add_argument("--path", default="/")
    p.add_argument("--host", default="")
    p.add_argument("--mode", choices=("upgrade", "plain"), required=True)
    args = p.parse_args()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", args.port))
    s.listen(128)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c, args), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
