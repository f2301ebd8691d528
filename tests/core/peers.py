"""Real proxy servers from Debian, started on loopback as the lines the core talks to."""
import json
import os
import uuid

from harness import CERT, KEY, TMP, check, free_port, path, spawn, wait_port, write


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


def _v2ray(protocol, settings, tls):
    port = free_port()
    stream = {"network": "tcp"}
    if tls:
        stream["security"] = "tls"
        stream["tlsSettings"] = {"certificates": [{"certificateFile": CERT, "keyFile": KEY}]}
    cfg = {"log": {"loglevel": "warning"},
           "inbounds": [{"port": port, "listen": "127.0.0.1", "protocol": protocol, "settings": settings,
                         "streamSettings": stream}],
           "outbounds": [{"protocol": "freedom"}]}
    f = write(f"v2ray-{protocol}-{port}.json", json.dumps(cfg))
    return _up(spawn(["v2ray", "-config", f]), port, "v2ray")


def v2ray_vless(tls=False):
    uid = str(uuid.uuid4())
    return _v2ray("vless", {"clients": [{"id": uid}], "decryption": "none"}, tls), uid


def v2ray_vmess(tls=False):
    uid = str(uuid.uuid4())
    return _v2ray("vmess", {"clients": [{"id": uid, "alterId": 0}]}, tls), uid


def nginx_tls(index):
    """nginx serving `index` (bytes) over TLS with the test certificate; returns its port."""
    port = free_port()
    www = path(f"www-{port}")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "index.html"), "wb") as f:
        f.write(index)
    conf = write(f"nginx-{port}.conf", f"""
daemon off; worker_processes 1; user root; pid {TMP}/nginx-{port}.pid; error_log {TMP}/nginx-{port}.err;
events {{ worker_connections 64; }}
http {{
  access_log {TMP}/nginx-{port}.access;
  client_body_temp_path {TMP}/nb; proxy_temp_path {TMP}/np; fastcgi_temp_path {TMP}/nf;
  uwsgi_temp_path {TMP}/nu; scgi_temp_path {TMP}/ns;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {CERT}; ssl_certificate_key {KEY};
    ssl_protocols TLSv1.2 TLSv1.3;
    root {www};
  }}
}}
""")
    return _up(spawn(["nginx", "-p", TMP, "-c", conf]), port, "nginx")


def trojan_server(fallback_port, password="zorv-trojan-pw"):
    port = free_port()
    cfg = {"run_type": "server", "local_addr": "127.0.0.1", "local_port": port, "remote_addr": "127.0.0.1",
           "remote_port": fallback_port, "password": [password], "log_level": 3,
           "ssl": {"cert": CERT, "key": KEY}}
    f = write(f"trojan-{port}.json", json.dumps(cfg))
    return _up(spawn(["trojan", "-c", f]), port, "trojan"), password
