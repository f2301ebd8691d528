#!/usr/bin/env python3
"""A REALITY + VLESS test server: TLS 1.3 server side (RFC 8446) in pure Python on the
cryptography package, for the core's end-to-end tests. See README.md.

It reads a client's hello; when the hello's session id opens under the key derived from
our X25519 private key and the client's X25519 share, and the short id inside is one we
know, it completes TLS 1.3 itself (X25519, TLS_AES_128_GCM_SHA256, an ed25519 temporary
certificate whose signature field is HMAC-SHA512(auth key, its public key)) and then
serves VLESS, relaying to the requested target. Any other client is spliced byte for
byte to --dest, the real site, as a prober would see it.

Usage: reality_server.py PORT PRIVATE_KEY_B64URL SHORT_IDS(comma) UUID DEST_HOST:DEST_PORT [LOGFILE]
       reality_server.py --tls CERT.pem KEY.pem PORT - - UUID - [LOGFILE]   (plain TLS, no REALITY)
       --egress ADDR (before the rest): relayed connections leave from ADDR
A request whose add-ons name the flow "xtls-rprx-vision" is served with it (vision.py).
"""
import base64
import datetime
import hashlib
import hmac
import os
import socket
import struct
import sys
import threading

import vision

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID

LOG = None
EGRESS = None


def log(*a):
    if LOG:
        with open(LOG, "a") as f:
            print(*a, file=f)


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError("closed")
        b += c
    return b


def read_record(s):
    h = recv_exact(s, 5)
    return h[0], h, recv_exact(s, struct.unpack(">H", h[3:5])[0])


# ---- RFC 8446 section 7.1 key schedule, SHA-256 -------------------------------------

def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand(prk, info, n):
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:n]


def expand_label(secret, label, context, n):
    full = b"tls13 " + label
    info = struct.pack(">H", n) + bytes([len(full)]) + full + bytes([len(context)]) + context
    return hkdf_expand(secret, info, n)


def derive_secret(secret, label, transcript):
    return expand_label(secret, label, hashlib.sha256(transcript).digest(), 32)


class Keys:
    def __init__(self, secret):
        self.key = expand_label(secret, b"key", b"", 16)
        self.iv = expand_label(secret, b"iv", b"", 12)
        self.seq = 0

    def nonce(self):
        n = bytes(a ^ b for a, b in zip(self.iv, (b"\0" * 4) + struct.pack(">Q", self.seq)))
        self.seq += 1
        return n


def seal_record(keys, ctype, data):
    inner = data + bytes([ctype])
    hdr = bytes([23, 3, 3]) + struct.pack(">H", len(inner) + 16)
    return hdr + AESGCM(keys.key).encrypt(keys.nonce(), inner, hdr)


def open_record(keys, hdr, body):
    inner = AESGCM(keys.key).decrypt(keys.nonce(), body, hdr).rstrip(b"\0")
    return inner[-1], inner[:-1]


# ---- ClientHello (RFC 8446 4.1.2) ---------------------------------------------------

def parse_hello(msg):
    """msg: the whole handshake message. Returns (random, sid, sid_offset, ciphers, exts)."""
    if msg[0] != 1:
        raise ValueError("not a client hello")
    p = 4 + 2
    random = msg[p:p + 32]
    p += 32
    sl = msg[p]
    sid_at = p + 1
    sid = msg[sid_at:sid_at + sl]
    p = sid_at + sl
    cl = struct.unpack(">H", msg[p:p + 2])[0]
    ciphers = [struct.unpack(">H", msg[p + 2 + i:p + 4 + i])[0] for i in range(0, cl, 2)]
    p += 2 + cl
    p += 1 + msg[p]
    el = struct.unpack(">H", msg[p:p + 2])[0]
    p += 2
    end = p + el
    exts = {}
    while p < end:
        t, n = struct.unpack(">HH", msg[p:p + 4])
        exts[t] = msg[p + 4:p + 4 + n]
        p += 4 + n
    return random, sid, sid_at, ciphers, exts


def x25519_share(exts):
    ks = exts.get(0x33, b"")
    p = 2
    while p + 4 <= len(ks):
        g, n = struct.unpack(">HH", ks[p:p + 4])
        if g == 0x1d and n == 32:
            return ks[p + 4:p + 36]
        p += 4 + n
    return None


def hs(t, body):
    return bytes([t]) + struct.pack(">I", len(body))[1:] + body


def temporary_certificate(auth_key):
    """An ed25519 certificate whose signature field is HMAC-SHA512(auth key, public key)."""
    k = ed25519.Ed25519PrivateKey.generate()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "reality")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(k.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(k, None))
    der = cert.public_bytes(serialization.Encoding.DER)
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    # The signature BIT STRING ends the DER and an ed25519 signature is 64 bytes, as is
    # the HMAC-SHA512 that replaces it.
    # ZORV_REALITY_FORGE: the certificate a party without the key would make (for the
    # tests of the client's refusal).
    mac_key = os.urandom(32) if os.environ.get("ZORV_REALITY_FORGE") else auth_key
    return der[:-64] + hmac.new(mac_key, pub, hashlib.sha512).digest(), lambda tbs: (0x0807, k.sign(tbs))


def certificate_from_files(cert_pem, key_pem):
    """A real certificate (plain TLS mode): its RSA key signs with rsa_pss_rsae_sha256
    (RFC 8446 4.2.3), an EC P-256 key with ecdsa_secp256r1_sha256."""
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
    cert = x509.load_pem_x509_certificate(open(cert_pem, "rb").read())
    key = serialization.load_pem_private_key(open(key_pem, "rb").read(), None)
    der = cert.public_bytes(serialization.Encoding.DER)
    if os.environ.get("ZORV_TLS_FORGE"):
        # ZORV_TLS_FORGE: the real certificate without its key, as a party replaying a
        # server's chain would send it; CertificateVerify is signed with a fresh key of the
        # same kind (for tests of the client's refusal).
        key = rsa.generate_private_key(65537, key.key_size) if isinstance(key, rsa.RSAPrivateKey) else \
            ec.generate_private_key(ec.SECP256R1())
    if isinstance(key, rsa.RSAPrivateKey):
        pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
        return lambda: (der, lambda tbs: (0x0804, key.sign(tbs, pss, hashes.SHA256())))
    if isinstance(key, ec.EllipticCurvePrivateKey):
        return lambda: (der, lambda tbs: (0x0403, key.sign(tbs, ec.ECDSA(hashes.SHA256()))))
    raise ValueError("certificate key must be RSA or EC P-256")


class TlsConn:
    """The server side once the hello authenticated."""

    def __init__(self, sock, hello_msg, client_random, sid, client_share, credentials):
        """credentials() -> (certificate DER, sign(to_be_signed) -> (scheme, signature))."""
        self.sock = sock
        eph = x25519.X25519PrivateKey.generate()
        ecdhe = eph.exchange(x25519.X25519PublicKey.from_public_bytes(client_share))
        pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        exts = struct.pack(">HHH", 0x2b, 2, 0x0304) + struct.pack(">HHHH", 0x33, 36, 0x1d, 32) + pub
        sh = hs(2, b"\x03\x03" + os.urandom(32) + bytes([len(sid)]) + sid + b"\x13\x01\x00" +
                struct.pack(">H", len(exts)) + exts)
        transcript = hello_msg + sh
        early = hkdf_extract(b"\0" * 32, b"\0" * 32)
        hs_secret = hkdf_extract(derive_secret(early, b"derived", b""), ecdhe)
        c_hs = derive_secret(hs_secret, b"c hs traffic", transcript)
        s_hs = derive_secret(hs_secret, b"s hs traffic", transcript)
        self.w = Keys(s_hs)
        r_hs = Keys(c_hs)
        cert, sign = credentials()
        ee = hs(8, b"\0\0")
        ct = hs(11, b"\0" + struct.pack(">I", len(cert) + 5)[1:] + struct.pack(">I", len(cert))[1:] + cert + b"\0\0")
        transcript += ee + ct
        tbs = b" " * 64 + b"TLS 1.3, server CertificateVerify\0" + hashlib.sha256(transcript).digest()
        scheme, sig = sign(tbs)
        cv = hs(15, struct.pack(">HH", scheme, len(sig)) + sig)
        transcript += cv
        fin = hs(20, hmac.new(expand_label(s_hs, b"finished", b"", 32), hashlib.sha256(transcript).digest(),
                              hashlib.sha256).digest())
        transcript += fin
        out = bytes([22, 3, 3]) + struct.pack(">H", len(sh)) + sh + b"\x14\x03\x03\x00\x01\x01"
        out += seal_record(self.w, 22, ee + ct + cv + fin)
        sock.sendall(out)
        master = hkdf_extract(derive_secret(hs_secret, b"derived", b""), b"\0" * 32)
        c_ap = derive_secret(master, b"c ap traffic", transcript)
        s_ap = derive_secret(master, b"s ap traffic", transcript)
        expect = hmac.new(expand_label(c_hs, b"finished", b"", 32), hashlib.sha256(transcript).digest(),
                          hashlib.sha256).digest()
        while True:
            t, hdr, body = read_record(sock)
            if t == 20:
                continue
            ctype, data = open_record(r_hs, hdr, body)
            if ctype != 22 or data[0] != 20 or not hmac.compare_digest(data[4:], expect):
                raise ValueError("bad client finished")
            break
        self.w = Keys(s_ap)
        self.r = Keys(c_ap)
        self.pending = b""
        self.wlock = threading.Lock()

    def recv(self):
        """Next application data bytes; b"" at the end."""
        while True:
            try:
                t, hdr, body = read_record(self.sock)
            except EOFError:
                return b""
            ctype, data = open_record(self.r, hdr, body)
            if ctype == 23:
                if data:
                    return data
            elif ctype == 21:
                return b""

    def read_exact(self, n):
        while len(self.pending) < n:
            d = self.recv()
            if not d:
                raise EOFError("closed")
            self.pending += d
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def send(self, data):
        with self.wlock:
            for i in range(0, len(data), 16000):
                self.sock.sendall(seal_record(self.w, 23, data[i:i + 16000]))


def splice(a, b):
    def pump(x, y):
        try:
            while True:
                d = x.recv(65536)
                if not d:
                    break
                y.sendall(d)
        except OSError:
            pass
        try:
            y.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()


def serve_vless(tls, uuid):
    ver = tls.read_exact(1)
    if ver != b"\0" or tls.read_exact(16) != uuid:
        raise ValueError("vless: bad version or user")
    addons = tls.read_exact(tls.read_exact(1)[0])
    cmd = tls.read_exact(1)[0]
    port = struct.unpack(">H", tls.read_exact(2))[0]
    at = tls.read_exact(1)[0]
    host = (socket.inet_ntoa(tls.read_exact(4)) if at == 1 else tls.read_exact(tls.read_exact(1)[0]).decode()
            if at == 2 else socket.inet_ntop(socket.AF_INET6, tls.read_exact(16)))
    if cmd != 1:
        raise ValueError("vless: only TCP")
    log("vless", host, port, "addons", addons.hex())
    flow = vision.flow_of(addons)
    if flow not in ("", "xtls-rprx-vision"):
        raise ValueError("vless: unknown flow " + flow)
    up = socket.create_connection((host, port), timeout=10, source_address=(EGRESS, 0) if EGRESS else None)
    up.settimeout(None)
    if flow:
        vision.serve(tls, uuid, up, lambda *a: log("vision", port, *a))
        return
    tls.send(b"\0\0")
    if tls.pending:
        up.sendall(tls.pending)
        tls.pending = b""

    def down():
        try:
            while True:
                d = up.recv(65536)
                if not d:
                    break
                tls.send(d)
        except OSError:
            pass
        tls.sock.close()
    threading.Thread(target=down, daemon=True).start()
    while True:
        d = tls.recv()
        if not d:
            break
        up.sendall(d)
    try:
        up.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def handle(c, priv, short_ids, uuid, dest, credentials=None):
    raw = b""
    try:
        t, hdr, body = read_record(c)
        raw = hdr + body
        msg = body
        while t == 22 and len(msg) >= 4 and len(msg) < 4 + int.from_bytes(msg[1:4], "big"):
            t2, hdr, body = read_record(c)
            raw += hdr + body
            msg += body
        random, sid, sid_at, ciphers, exts = parse_hello(msg)
        share = x25519_share(exts)
        if credentials:
            if not share or 0x1301 not in ciphers:
                raise ValueError("the hello offers no X25519 share or no TLS_AES_128_GCM_SHA256")
            serve_vless(TlsConn(c, msg, random, sid, share, credentials), uuid)
            return
        auth_key = None
        if len(sid) == 32 and share and 0x1301 in ciphers:
            shared = priv.exchange(x25519.X25519PublicKey.from_public_bytes(share))
            key = HKDF(hashes.SHA256(), 32, random[:20], b"REALITY").derive(shared)
            aad = msg[:sid_at] + b"\0" * 32 + msg[sid_at + 32:]
            try:
                first = next((c for c in ciphers if c in (0x1301, 0x1302, 0x1303)), 0x1301)
                aead = ChaCha20Poly1305(key) if first == 0x1303 else AESGCM(key)
                plain = aead.decrypt(random[20:], sid, aad)
                log("sealed", plain.hex())
                if plain[8:16] in short_ids:
                    auth_key = key
            except Exception:
                log("seal does not open")
        if auth_key is None:
            log("fallback to", dest)
            f = socket.create_connection(dest, timeout=10)
            f.settimeout(None)
            f.sendall(raw)
            splice(c, f)
            return
        log("authenticated")
        serve_vless(TlsConn(c, msg, random, sid, share, lambda: temporary_certificate(auth_key)), uuid)
    except Exception as e:  # one line per broken session
        log("session ended:", repr(e))
    finally:
        c.close()


def main():
    global LOG
    global EGRESS
    args = sys.argv[1:]
    credentials = None
    while args and args[0].startswith("--"):
        if args[0] == "--tls":
            # Plain TLS with a real certificate instead of REALITY (for vision over TLS):
            # --tls CERT KEY PORT - - UUID - [LOG]
            credentials = certificate_from_files(args[1], args[2])
            args = args[3:]
        elif args[0] == "--egress":
            EGRESS = args[1]  # the address relayed connections leave from
            args = args[2:]
        else:
            sys.exit("unknown option " + args[0])
    port, pk, sids, uid, dest = args[:5]
    LOG = args[5] if len(args) > 5 else None
    if LOG:
        open(LOG, "a").close()  # there before the port opens, for whoever reads it
    priv = None if credentials else \
        x25519.X25519PrivateKey.from_private_bytes(base64.urlsafe_b64decode(pk + "=" * (-len(pk) % 4)))
    short_ids = set() if credentials else {bytes.fromhex(s).ljust(8, b"\0") for s in sids.split(",")}
    uuid = bytes.fromhex(uid.replace("-", ""))
    h, p = dest.rsplit(":", 1) if ":" in dest else ("127.0.0.1", "0")
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(port)))
    srv.listen(64)
    while True:
        c, _ = srv.accept()
        threading.Thread(target=handle, args=(c, priv, short_ids, uuid, (h, int(p)), credentials), daemon=True).start()


if __name__ == "__main__":
    main()
