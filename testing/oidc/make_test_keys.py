#!/usr/bin/env python3
"""Makes the throwaway keys and certificates of the identity-provider tests in a folder.

    make_test_keys.py DIR

Written with the openssl command (a test CA, the provider's and the gateway's server certificates
for 127.0.0.1, RSA client keys as PKCS#8, traditional and encrypted PEM, an EC key, a client
certificate for the thumbprint) and python3-cryptography (the same RSA keys as JSON Web Keys, with
and without "kid", and the broken variants the key readers must refuse). Prints a JSON object
naming every file, which tests read instead of guessing names.
"""
import base64
import json
import os
import subprocess
import sys

from cryptography.hazmat.primitives import serialization


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def b64url(n_or_bytes):
    if isinstance(n_or_bytes, int):
        n = n_or_bytes
        n_or_bytes = n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")
    return base64.urlsafe_b64encode(n_or_bytes).rstrip(b"=").decode()


def jwk_of(pem_path, kid=None):
    with open(pem_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    priv = key.private_numbers()
    pub = priv.public_numbers
    jwk = {"kty": "RSA", "n": b64url(pub.n), "e": b64url(pub.e), "d": b64url(priv.d), "p": b64url(priv.p),
           "q": b64url(priv.q), "dp": b64url(priv.dmp1), "dq": b64url(priv.dmq1), "qi": b64url(priv.iqmp)}
    if kid:
        jwk["kid"] = kid
    return jwk


def write_json(path, obj):
    with open(path, "w") as f:
        json.dump(obj, f)


def main(d):
    os.makedirs(d, exist_ok=True)
    out = {}
    # Test CA and server certificates for 127.0.0.1 (the provider's https listener, the gateway's TLS).
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-subj", "/CN=OIDC Test Root", "-days", "2",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    with open(os.path.join(d, "san.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    for name in ("idp", "gateway"):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
                "-out", name + ".csr", "-subj", "/CN=127.0.0.1", cwd=d)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
                "2" if name == "idp" else "3", "-days", "2", "-extfile", "san.cnf", "-out", name + ".pem", cwd=d)
    # A CA nobody trusts, for the certificate-check failures.
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "stranger.key",
            "-out", "stranger.pem", "-subj", "/CN=Stranger", "-days", "2", cwd=d)

    # Client keys: PKCS#8 PEM (with explanatory text before and a second block after it), the same
    # keys as JSON Web Keys, and a certificate for the x5t thumbprint.
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "client.raw.pem", cwd=d)
    openssl("req", "-new", "-x509", "-key", "client.raw.pem", "-out", "client-cert.pem", "-subj", "/CN=vellamar-client",
            "-days", "2", cwd=d)
    with open(os.path.join(d, "client.raw.pem")) as f:
        key_text = f.read()
    with open(os.path.join(d, "client-cert.pem")) as f:
        cert_text = f.read()
    with open(os.path.join(d, "client.pem"), "w") as f:
        f.write("Client key of the identity-provider tests\n" + key_text + cert_text)
    # The certificate file also holds the key: its DEBUG dump must show the certificate only.
    with open(os.path.join(d, "client-cert-and-key.pem"), "w") as f:
        f.write(cert_text + key_text)
    write_json(os.path.join(d, "client.jwk"), jwk_of(os.path.join(d, "client.raw.pem"), kid="client-key-1"))
    write_json(os.path.join(d, "client-nokid.jwk"), jwk_of(os.path.join(d, "client.raw.pem")))
    openssl("pkey", "-in", "client.raw.pem", "-pubout", "-out", "client.pub.pem", cwd=d)
    out.update(ca="ca.pem", stranger_ca="stranger.pem", idp_cert="idp.pem", idp_key="idp.key", gateway_cert="gateway.pem",
               gateway_key="gateway.key", client_pem="client.pem", client_jwk="client.jwk", client_nokid_jwk="client-nokid.jwk",
               client_cert="client-cert.pem", client_cert_and_key="client-cert-and-key.pem", client_public="client.pub.pem")

    # Key files every reader must refuse before any network traffic.
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ec.pem", cwd=d)
    openssl("pkey", "-in", "client.raw.pem", "-traditional", "-out", "traditional.pem", cwd=d)
    openssl("pkcs8", "-topk8", "-in", "client.raw.pem", "-v2", "aes-256-cbc", "-passout", "pass:test", "-out",
            "encrypted.pem", cwd=d)
    with open(os.path.join(d, "client.raw.pem")) as f:
        text = f.read()
    with open(os.path.join(d, "upper.PEM"), "w") as f:
        f.write(text)
    with open(os.path.join(d, "noblock.pem"), "w") as f:
        f.write("no PEM block here\n")
    good = jwk_of(os.path.join(d, "client.raw.pem"), kid="client-key-1")
    padded = dict(good, n=good["n"] + "=" * ((4 - len(good["n"]) % 4) % 4 or 1))
    padded_d = dict(good, d=good["d"] + "==")
    wide_e = dict(good, e=b64url((1 << 63) + 1))
    ec_jwk = {"kty": "EC", "crv": "P-256", "x": "AAAA", "y": "AAAA", "d": "AAAA"}
    no_dq = {k: v for k, v in good.items() if k != "dq"}
    for name, obj in (("padded.jwk", padded), ("padded-d.jwk", padded_d), ("wide-e.jwk", wide_e), ("ec.jwk", ec_jwk),
                      ("no-dq.jwk", no_dq)):
        write_json(os.path.join(d, name), obj)
    with open(os.path.join(d, "notjson.jwk"), "w") as f:
        f.write("not json")
    out.update(ec_pem="ec.pem", traditional_pem="traditional.pem", encrypted_pem="encrypted.pem", upper_pem="upper.PEM",
               noblock_pem="noblock.pem", padded_jwk="padded.jwk", padded_d_jwk="padded-d.jwk", wide_e_jwk="wide-e.jwk",
               ec_jwk="ec.jwk", no_dq_jwk="no-dq.jwk", notjson_jwk="notjson.jwk")
    print(json.dumps({k: os.path.join(os.path.abspath(d), v) for k, v in out.items()}))


if __name__ == "__main__":
    main(sys.argv[1])
