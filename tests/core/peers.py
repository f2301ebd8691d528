"""Real proxy servers from Debian, started on loopback as the lines the core talks to."""
import json
import uuid

from harness import CERT, KEY, check, free_port, spawn, wait_port, write


def _up(proc, port, what):
    check(wait_port(port, proc=proc), f"{what} did not start on port {port}")
    return port


def ss_server(method, password="zorv-test-pw"):
    port = free_port()
    p = spawn(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", password, "-m", method])
    return _up(p, port, "ss-server")


def microsocks(bind=None):
    port = free_port()
    args = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
    if bind:
        args += ["-b", bind]
    return _up(spawn(args), port, "microsocks")


def tinyproxy():
    port = free_port()
    cfg = write(f"tinyproxy-{port}.conf", f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nMaxClients 100\n")
    return _up(spawn(["tinyproxy", "-d", "-c", cfg]), port, "tinyproxy")


def v2ray_vless(tls=False):
    port = free_port()
    uid = str(uuid.uuid4())
    stream = {"network": "tcp"}
    if tls:
        stream["security"] = "tls"
        stream["tlsSettings"] = {"certificates": [{"certificateFile": CERT, "keyFile": KEY}]}
    cfg = {"log": {"loglevel": "warning"},
           "inbounds": [{"port": port, "listen": "127.0.0.1", "protocol": "vless",
                         "settings": {"clients": [{"id": uid}], "decryption": "none"}, "streamSettings": stream}],
           "outbounds": [{"protocol": "freedom"}]}
    f = write(f"v2ray-{port}.json", json.dumps(cfg))
    return _up(spawn(["v2ray", "-config", f]), port, "v2ray"), uid


def trojan_server(fallback_port, password="zorv-trojan-pw"):
    port = free_port()
    cfg = {"run_type": "server", "local_addr": "127.0.0.1", "local_port": port, "remote_addr": "127.0.0.1",
           "remote_port": fallback_port, "password": [password], "log_level": 3,
           "ssl": {"cert": CERT, "key": KEY}}
    f = write(f"trojan-{port}.json", json.dumps(cfg))
    return _up(spawn(["trojan", "-c", f]), port, "trojan"), password
