"""The identity-provider side of the logon tests: test keys, the local OpenID Connect provider
(testing/oidc/oidc_provider.py) and an emulator that advertises it and trusts its tokens."""
import base64
import json
import os
import re
import subprocess
import sys

import vellamar_host as host

OIDC_DIR = os.path.join(os.environ.get("VELLAMAR_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..", "..")),
                        "testing", "oidc")
CLIENT_ID = "vellamar-client"
# Form encoding must keep each of these whole: ":" "%" "&" "=" "+" and a blank.
CLIENT_SECRET = "s3cr:et 100%&more=+"
ODD_CLIENT_ID = "odd:client id"
ODD_CLIENT_SECRET = "odd%secret:x"
USER = "alice"
PASSWORD = "p&ss=w+rd word"
SCOPE = "openid profile"
ISSUER = "vellamar-test-idp"
AUDIENCE = "vellamar-gateway"


def make_keys(folder):
    out = subprocess.run([sys.executable, os.path.join(OIDC_DIR, "make_test_keys.py"), folder], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


class Provider:
    """The provider process, serving http and https (certificate from the test CA)."""

    def __init__(self, folder, keys):
        self.log_path = os.path.join(folder, "provider.log")
        self.public_key = os.path.join(folder, "provider.pub.pem")
        clients = os.path.join(folder, "clients.json")
        with open(clients, "w") as f:
            json.dump({"clients": {CLIENT_ID: {"secret": CLIENT_SECRET, "keys": [keys["client_public"]]},
                                   ODD_CLIENT_ID: {"secret": ODD_CLIENT_SECRET, "keys": []}},
                       "users": {USER: PASSWORD}}, f)
        open(self.log_path, "w").close()
        self.proc = subprocess.Popen([sys.executable, os.path.join(OIDC_DIR, "oidc_provider.py"), "--clients", clients,
                                      "--log", self.log_path, "--public-key-out", self.public_key,
                                      "--tls-cert", keys["idp_cert"], "--tls-key", keys["idp_key"]],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ports = json.loads(self.proc.stdout.readline())
        self.http_port, self.https_port = ports["http"], ports["https"]

    def url(self, scenario="ok", scheme="http"):
        port = self.http_port if scheme == "http" else self.https_port
        return "%s://127.0.0.1:%d/s/%s" % (scheme, port, scenario)

    def entries(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        host.stop_process(self.proc)


class Gateway(host.GatewayProcess):
    """The emulator with identity-provider settings; `logons()` reads the Connects it recorded."""

    def __init__(self, provider, url=None, client_id=CLIENT_ID, scope=SCOPE):
        args = ["--address", "127.0.0.1", "--idp-issuer", ISSUER, "--idp-audience", AUDIENCE, "--idp-key", provider.public_key]
        if url:
            args += ["--idp-url", url]
        if client_id:
            args += ["--idp-client-id", client_id]
        if scope:
            args += ["--idp-scope", scope]
        super().__init__(*args)

    def logons(self):
        self.proc.stdin.write("logons\n")
        self.proc.stdin.flush()
        out = []
        for line in iter(self.proc.stdout.readline, ""):
            if line.strip() == "end":
                return out
            m = re.match(r"connect user=(.*) mechanism=(\S*) protected=(\d) principal=(.*?) logondata=(.*?) attributes=(.*)$",
                         line.rstrip("\n"))
            out.append(dict(zip(("user", "mechanism", "protected", "principal", "logondata", "attributes"), m.groups())))
        raise AssertionError("the emulator ended")


_lib = None


def library():
    global _lib
    if _lib is None:
        _lib = host.load()
    return _lib


def logon(params, capture=True):
    """libCreateConnection (closing what it opened): (error text or None, what it logged when
    `capture`; the capture redirects the process's standard output, so concurrent logons pass False)."""
    lib = library()
    out = {}

    def run():
        err, handle = host.create_connection(lib, params)
        if err is None:
            host.close_connection(lib, handle)
        out["err"] = err

    log = host.capture_fd1(run, errors="replace") if capture else run() or ""
    return out["err"], log


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def hex_dump_after(log, title):
    """The bytes of the hex dump that follows the log line holding `title`."""
    lines = log.splitlines()
    for i, line in enumerate(lines):
        if title in line:
            data = bytearray()
            for dump in lines[i + 1:]:
                if not re.match(r"^[0-9a-f]{8}  ", dump):
                    break
                data += bytes.fromhex(dump[10:10 + 50].replace(" ", ""))
            return bytes(data)
    return None
