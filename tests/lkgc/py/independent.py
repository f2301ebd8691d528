#!/usr/bin/env python3
"""Independent reference for the sealed blob and the record digests.

Written against the documented byte formats only, with Python's
`cryptography` AES-GCM and hashlib, so the C++ side is checked against code
that shares nothing with it.

  seal KEYHEX IN OUT        seal the bytes of IN into a blob at OUT
  open KEYHEX IN OUT        open the blob IN, write the plaintext to OUT
  account-hash ID           print the account hash of ID
  integrity RECORD.json     print the integrity digest of a stored record
  sha256-prefix N TEXT      print the first N bytes of SHA-256(TEXT) in hex
  batch REQUESTS.json       run each request (a list of the arguments above) and
                            print a JSON list of {"status": 0 or 1, "out": text}

A test hands a whole table of cases to one batch: one interpreter start per
table instead of one per case.
"""
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"ZLKG"
SALT = "mapletree-salt9:"


def seal(key: bytes, plain: bytes) -> bytes:
    nonce = os.urandom(12)
    return MAGIC + bytes([1]) + nonce + AESGCM(key).encrypt(nonce, plain, None)


def open_blob(key: bytes, blob: bytes) -> bytes:
    assert len(blob) > 32 and blob[:4] == MAGIC and blob[4] == 1
    return AESGCM(key).decrypt(blob[5:17], blob[17:], None)


def integrity(rec: dict) -> str:
    fields = [
        str(rec["schema_version"]),
        rec["account_hash"],
        str(rec["generated_at"]),
        str(rec["fetched_at"]),
        str(rec["verified_at"]),
        str(rec["last_successful_connection_at"]),
        rec["config_json"],
        rec.get("last_working_tag") or "",
    ]
    h = hashlib.sha256()
    for f in fields:
        h.update(f.encode("utf-8") + b"\x1f")
    return h.hexdigest()


def run(argv):
    """One request; returns what it prints."""
    cmd = argv[0]
    if cmd in ("seal", "open"):
        key = bytes.fromhex(argv[1])
        with open(argv[2], "rb") as f:
            data = f.read()
        out = seal(key, data) if cmd == "seal" else open_blob(key, data)
        with open(argv[3], "wb") as f:
            f.write(out)
        return ""
    if cmd == "account-hash":
        ident = argv[1].strip()
        return hashlib.sha256((SALT + ident).encode("utf-8")).hexdigest() + "\n"
    if cmd == "integrity":
        with open(argv[1], "rb") as f:
            return integrity(json.loads(f.read().decode("utf-8"))) + "\n"
    if cmd == "sha256-prefix":
        return hashlib.sha256(argv[2].encode("utf-8")).digest()[: int(argv[1])].hex() + "\n"
    raise SystemExit("unknown command " + cmd)


def batch(path):
    with open(path, encoding="utf-8") as f:
        requests = json.load(f)
    answers = []
    for request in requests:
        # A failing case answers with its own status and leaves the others to run.
        try:
            answers.append({"status": 0, "out": run(request)})
        except (Exception, SystemExit) as e:
            answers.append({"status": 1, "out": "", "error": repr(e)})
    sys.stdout.write(json.dumps(answers))


def main(argv):
    if argv[1] == "batch":
        batch(argv[2])
    else:
        sys.stdout.write(run(argv[1:]))


if __name__ == "__main__":
    main(sys.argv)
