#!/usr/bin/env python3
"""Access-token vectors made and checked with Python's own hmac, hashlib and base64 modules,
independently of the C++ token package.

    jwt_vectors.py make OUT         writes signed tokens with their expected claims
    jwt_vectors.py check IN OUT     rebuilds each token of IN from its inputs (and the jti it
                                    carries) and compares it byte for byte; writes one verdict
                                    per token

The claims are written in the order aud, exp, jti, iat, iss, nbf, sub, address, url; the
registered ones are left out when empty or 0; strings use the standard escapes with <, > and &
(and U+2028, U+2029) as \\u escapes.
"""

import base64
import hashlib
import hmac
import json
import re
import sys

DIGESTS = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}
ORDER = [("aud", str), ("exp", int), ("jti", str), ("iat", int), ("iss", str), ("nbf", int),
         ("sub", str)]
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(seg):
    return base64.urlsafe_b64decode(seg + "=" * (-len(seg) % 4))


def quote(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif o < 0x20 or ch in "<>&" or o in (0x2028, 0x2029):
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def claims_json(c):
    parts = []
    for name, kind in ORDER:
        v = c.get(name, kind())
        if v:
            parts.append(quote(name) + ":" + (quote(v) if kind is str else str(v)))
    parts.append('"address":' + quote(c.get("address", "")))
    parts.append('"url":' + quote(c.get("url", "")))
    return "{" + ",".join(parts) + "}"


def sign(alg, key, claims):
    header = '{"alg":%s,"typ":"JWT"}' % quote(alg)
    signing = b64(header.encode()) + "." + b64(claims_json(claims).encode())
    mac = hmac.new(key.encode(), signing.encode(), DIGESTS[alg]).digest()
    return signing + "." + b64(mac)


def make(out_path):
    now = 1700000000
    base = {"aud": "nodes-17", "exp": now + 1800, "jti": "6f1c2a9e-5b7d-4c1e-9a2f-0d6b8e4c7a15",
            "iat": now, "iss": "Vantrel", "nbf": now, "sub": "alice",
            "address": "10.8.0.17", "url": "https://192.168.1.10:8443/admin?x=1&y=<2>"}
    cases = [
        ("HS256", "s3cret-signing-key", base),
        ("HS384", "s3cret-signing-key", base),
        ("HS512", "s3cret-signing-key", base),
        ("HS256", "k\u00e9y with \u00fcmlauts", dict(base, sub="J\u00f6rg \"the\" admin\\",
                                                       url="http://h/\u2028\u2029\t\n\u0001")),
        ("HS256", "", {"address": "", "url": ""}),
        ("HS256", "k", dict(base, sub="\U0001f600 emoji", aud="")),
    ]
    vectors = []
    for alg, key, claims in cases:
        vectors.append({"alg": alg, "key": key, "now": now, "claims": claims,
                        "claims_json": claims_json(claims), "token": sign(alg, key, claims)})
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(vectors, f)


def check(in_path, out_path):
    with open(in_path, encoding="utf-8") as f:
        items = json.load(f)
    verdicts = []
    for it in items:
        why = ""
        try:
            tok, key, want = it["token"], it["key"], it["inputs"]
            h, c, s = tok.split(".")
            got = json.loads(unb64(c))
            mac = hmac.new(key.encode(), (h + "." + c).encode(), hashlib.sha256).digest()
            if not hmac.compare_digest(mac, unb64(s)):
                why = "signature does not verify"
            elif not UUID4.match(got.get("jti", "")):
                why = "jti is not a random UUID: %r" % got.get("jti")
            else:
                claims = {"aud": want["aud"], "exp": want["iat"] + want["timeout"] * 60,
                          "jti": got["jti"], "iat": want["iat"], "iss": "Vantrel",
                          "nbf": want["iat"], "sub": want["sub"], "address": want["address"],
                          "url": want["url"]}
                expected = sign("HS256", key, claims)
                if expected != tok:
                    why = "bytes differ: want %s got %s" % (expected, tok)
        except Exception as e:  # noqa: BLE001 - every failure is a verdict
            why = "%s: %s" % (type(e).__name__, e)
        verdicts.append({"ok": not why, "why": why})
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(verdicts, f)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "check":
        check(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
