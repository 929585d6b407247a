#!/usr/bin/env python3
"""A small OpenID Connect provider on loopback for the identity-provider logon tests.

    oidc_provider.py --clients FILE --log FILE --public-key-out FILE
                     [--address 127.0.0.1] [--tls-cert F --tls-key F]

Serves plain HTTP, and HTTPS too when a certificate is given, each on a port of its own choosing;
prints one JSON line {"http": PORT, "https": PORT or null}, then serves until standard input closes.

Every path starts with a scenario: /s/<scenario>/.well-known/openid-configuration is the discovery
document, /s/<scenario>/token the token endpoint, /s/<scenario>/device the device authorization
endpoint and /s/<scenario>/authorize the authorization endpoint. Scenario "ok" behaves; the others
script one failure each (see SCENARIOS).

Device authorization answers a device code, a user code and a verification URL; the polls of that
device code then get the scenario's scripted answers in turn ("authorization_pending", "slow_down",
"expired_token", ...; "device_pending_forever" answers pending for ever), then the token. Scenario
"ok" asks for interval 0 and answers pending once and slow_down once.

The authorization endpoint approves at once: it redirects to the redirect_uri (http://127.0.0.1
only) with a fresh code that needs percent-encoding and the state, and remembers the PKCE
challenge (S256 only), which the authorization_code grant then checks against the code_verifier.

The token endpoint takes
  - grant_type=client_credentials with HTTP Basic client authentication (the client id and secret
    form-decoded, as OAuth 2.0 requires) or with client_secret in the form,
  - grant_type=client_credentials with a jwt-bearer client assertion, verified against the client's
    registered RSA public keys (RS256, RS384, RS512): iss and sub the client id, aud the token
    endpoint URL, exp within five minutes, a jti never seen before,
  - grant_type=password with client_id, username and password,
and answers with an RS256 access token signed with the provider's own key (issuer ISSUER, audience
AUDIENCE, subject the client or the user, valid five minutes). Its public key is written to
--public-key-out for the gateway emulator, which checks the token.

The clients file: {"clients": {ID: {"secret": S, "keys": [PEM files]}}, "users": {NAME: PASSWORD}}.
Each request is appended to the --log file as one JSON line: method, path, headers, the raw body,
and for assertions their decoded header and claims texts, exactly as received.
"""
import argparse
import base64
import hashlib
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

ISSUER = "vellamar-test-idp"
AUDIENCE = "vellamar-gateway"
ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"
HASHES = {"RS256": hashes.SHA256, "RS384": hashes.SHA384, "RS512": hashes.SHA512}

# ESC, BEL, CR, LF and the C1 control U+009B, with a line that would pass for a log line of its own.
HOSTILE = "\x1b[31m\x07\r\nFORGED\u009b2J"
# A status line ends at its line break: the reason phrase carries the others, and U+009B as the
# two bytes of its UTF-8 form (the status line is written in Latin-1).
HOSTILE_REASON = "\x1b[31m\x07FORGED\xc2\x9b2J"

# Scenario -> what differs from "ok".
SCENARIOS = {
    "ok": {},
    "discovery-404": {"discovery_status": 404},
    "discovery-notjson": {"discovery_body": b"<html>not json</html>"},
    "no-token-endpoint": {"token_endpoint": None},
    "http-token-endpoint": {"token_endpoint_scheme": "http"},
    "token-400": {"token_status": 400, "token_body": {"error": "invalid_request", "error_description": "Scripted refusal"}},
    "token-500": {"token_status": 500, "token_body": b"internal"},
    "token-notjson": {"token_body": b"this is not JSON"},
    "token-missing": {"token_body": {"token_type": "Bearer"}},
    "token-null": {"token_body": {"access_token": None, "token_type": "Bearer"}},
    "token-number": {"token_body": {"access_token": 12345678, "token_type": "Bearer"}},
    "token-encpass": {"token_body": {"access_token": "ENCRYPTED_PASSWORD(file:/nonexistent/vellamar-key,file:/nonexistent/vellamar-pass)"}},
    "device-query": {"device": {"verification_suffix": "/activate?tenant=t1", "script": []}},
    "device-complete": {"device": {"complete": True, "script": []}},
    "device-interval-default": {"device": {"interval": None, "script": []}},
    "device-expires": {"device": {"expires_in": 1, "pending_forever": True}},
    "device-pending": {"device": {"expires_in": 600, "pending_forever": True}},
    "device-expired-token": {"device": {"script": ["authorization_pending", "expired_token"]}},
    "device-401-pending": {"device": {"script": [(401, "authorization_pending")]}},
    "device-auth-500": {"device_status": 500},
    "device-auth-notjson": {"device_body": b"no device for you"},
    "device-auth-fraction": {"device_body": {"device_code": "d", "user_code": "U", "verification_uri": "x", "interval": 1.5}},
    "authorize-error": {"authorize_error": "access_denied"},
    # Hostile answers: an authorization endpoint that is a browser option or a local file, a token
    # response cut short in the middle of the token, and device instructions with terminal controls.
    "authorize-option": {"authorization_endpoint": "--proxy=http://127.0.0.1:9"},
    "authorize-file": {"authorization_endpoint": "file:///etc/passwd"},
    "token-truncated": {"token_body": b'{"access_token": "eyJhbGciOiJSUzI1NiJ9.cut-short-SECRET-part'},
    "device-escape": {"device_body": {"device_code": "dc-escape", "user_code": "WDJB\x1b[2J-MJHT",
                                      "verification_uri": "https://idp/activate\x1b]0;owned\x07\r\nfake", "interval": 0}},
    "device-no-expiry": {"device": {"expires_in": None, "script": [], "pending_forever": True}},
    # HOSTILE in every text the provider sends: the endpoints of the discovery document, the
    # device answer's codes and URLs, and the error, description and reason phrase of a refusal.
    "hostile-endpoints": {"hostile_endpoints": True},
    "hostile-device": {"device_body": {"device_code": "dc-" + HOSTILE, "user_code": HOSTILE, "interval": 0, "expires_in": 600,
                                       "verification_uri": "https://idp/activate" + HOSTILE,
                                       "verification_uri_complete": "https://idp/activate?c=" + HOSTILE},
                       "token_status": 400, "token_reason": HOSTILE_REASON,
                       "token_body": {"error": HOSTILE, "error_description": HOSTILE}},
    "hostile-refusal": {"token_status": 400, "token_reason": HOSTILE_REASON,
                        "token_body": {"error": "invalid_grant", "error_description": HOSTILE}},
    "hostile-error": {"token_status": 401, "token_reason": HOSTILE_REASON, "token_body": {"error": HOSTILE}},
    "hostile-reason": {"token_status": 503, "token_reason": HOSTILE_REASON, "token_body": b"down"},
}
DEVICE_DEFAULTS = {"interval": 0, "expires_in": 600, "verification_suffix": "/activate", "complete": False,
                   "script": ["authorization_pending", "slow_down"], "pending_forever": False}
USER_CODE = "WDJB-MJHT"
DEVICE_ERRORS = {"expired_token": "The device code has expired", "access_denied": "The user refused",
                 "authorization_pending": "The user has not yet approved", "slow_down": "Poll less often"}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    if any(c in text for c in "=+/"):
        raise ValueError("not base64url without padding")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Provider:
    def __init__(self, clients_file, log_file):
        with open(clients_file) as f:
            conf = json.load(f)
        self.clients = conf.get("clients", {})
        self.users = conf.get("users", {})
        self.keys = {}
        for cid, c in self.clients.items():
            loaded = []
            for path in c.get("keys", []):
                with open(path, "rb") as f:
                    loaded.append(serialization.load_pem_public_key(f.read()))
            self.keys[cid] = loaded
        self.signing_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.log_file = log_file
        self.lock = threading.Lock()
        self.seen_jti = set()
        self.devices = {}  # device code -> (client, remaining scripted answers, pending for ever)
        self.codes = {}    # authorization code -> (client, redirect_uri, challenge)

    def log(self, entry):
        with self.lock, open(self.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def issue(self, subject, client_id):
        now = int(time.time())
        header = {"alg": "RS256", "typ": "JWT", "kid": "idp-key"}
        claims = {"iss": ISSUER, "aud": AUDIENCE, "sub": subject, "azp": client_id, "iat": now, "exp": now + 300}
        signing_input = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
        signature = self.signing_key.sign(signing_input.encode(), padding.PKCS1v15(), hashes.SHA256())
        return signing_input + "." + b64url(signature)

    def check_assertion(self, assertion, token_url, entry):
        parts = assertion.split(".")
        if len(parts) != 3:
            return None, "assertion is not three parts"
        header_text = b64url_decode(parts[0]).decode()
        claims_text = b64url_decode(parts[1]).decode()
        entry["assertion_header"] = header_text
        entry["assertion_claims"] = claims_text
        header, claims = json.loads(header_text), json.loads(claims_text)
        alg = header.get("alg")
        if alg not in HASHES:
            return None, "unsupported alg %r" % alg
        cid = claims.get("iss")
        if cid not in self.clients or claims.get("sub") != cid:
            return None, "unknown client or sub differs from iss"
        if claims.get("aud") != token_url:
            return None, "aud %r is not the token endpoint %r" % (claims.get("aud"), token_url)
        exp = claims.get("exp")
        if not isinstance(exp, int) or not time.time() < exp <= time.time() + 300:
            return None, "exp out of range"
        signature = b64url_decode(parts[2])
        for key in self.keys[cid]:
            try:
                key.verify(signature, (parts[0] + "." + parts[1]).encode(), padding.PKCS1v15(), HASHES[alg]())
                break
            except InvalidSignature:
                continue
        else:
            return None, "assertion signature does not verify"
        with self.lock:
            if claims.get("jti") in self.seen_jti:
                return None, "jti replayed"
            self.seen_jti.add(claims.get("jti"))
        entry["verified_alg"] = alg
        return cid, None


def make_handler(provider, scheme_of_server):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def base(self):
            return "%s://%s" % (scheme_of_server, self.headers.get("Host", ""))

        def reply(self, status, body, content_type="application/json", reason=None):
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            self.send_response(status, reason)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def scenario(self):
            parts = self.path.split("/")
            if len(parts) < 4 or parts[1] != "s" or parts[2] not in SCENARIOS:
                return None, None
            return parts[2], "/".join(parts[3:])

        def do_GET(self):
            name, rest = self.scenario()
            entry = {"method": "GET", "path": self.path, "scheme": scheme_of_server, "headers": dict(self.headers)}
            if name is not None and rest.split("?")[0] == "authorize":
                try:
                    return self.authorize(SCENARIOS[name], entry)
                finally:
                    provider.log(entry)
            provider.log(entry)
            if name is None or rest != ".well-known/openid-configuration":
                return self.reply(404, {"error": "not_found"})
            s = SCENARIOS[name]
            if "discovery_status" in s:
                return self.reply(s["discovery_status"], b"no such document", "text/plain")
            if "discovery_body" in s:
                return self.reply(200, s["discovery_body"], "text/html")
            prefix = "%s/s/%s" % (self.base(), name)
            doc = {"issuer": ISSUER, "authorization_endpoint": s.get("authorization_endpoint", prefix + "/authorize"),
                   "device_authorization_endpoint": prefix + "/device"}
            if s.get("hostile_endpoints"):
                doc = {"issuer": HOSTILE, "authorization_endpoint": prefix + "/authorize" + HOSTILE,
                       "device_authorization_endpoint": prefix + "/device" + HOSTILE, "token_endpoint": prefix + "/token" + HOSTILE}
                # Line breaks between the members are JSON white space: the document parses.
                return self.reply(200, json.dumps(doc).replace(", ", ",\r\n ").encode())
            if s.get("token_endpoint", "") is not None:
                token = prefix + "/token"
                if s.get("token_endpoint_scheme"):
                    token = s["token_endpoint_scheme"] + token[token.index(":"):]
                doc["token_endpoint"] = token
            self.reply(200, doc)

        def authorize(self, s, entry):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
            one = lambda k: query.get(k, [None])[0]
            entry["query"] = query
            redirect = one("redirect_uri") or ""
            if not redirect.startswith("http://127.0.0.1:"):
                return self.reply(400, {"error": "invalid_request", "error_description": "redirect_uri is not loopback"})
            if one("response_type") != "code" or one("code_challenge_method") != "S256" or not one("code_challenge"):
                return self.reply(400, {"error": "invalid_request", "error_description": "PKCE S256 code flow only"})
            if one("client_id") not in provider.clients:
                return self.reply(400, {"error": "unauthorized_client", "error_description": "unknown client"})
            answer = {"state": one("state")} if one("state") is not None else {}
            if "authorize_error" in s:
                answer = dict(error=s["authorize_error"], **answer)
            else:
                # "/", "+" and "=" must arrive decoded at the token endpoint.
                code = "c/" + b64url(os.urandom(18)) + "+="
                with provider.lock:
                    provider.codes[code] = (one("client_id"), redirect, one("code_challenge"))
                answer = dict(code=code, **answer)
            self.send_response(302)
            self.send_header("Location", redirect + "?" + urllib.parse.urlencode(answer))
            self.send_header("Content-Length", "0")
            self.end_headers()

        def device(self, s, form, entry):
            one = lambda k: form.get(k, [None])[0]
            if "device_status" in s:
                return self.reply(s["device_status"], b"device authorization broke", "text/plain")
            if "device_body" in s:
                return self.reply(200, s["device_body"])
            if one("client_id") not in provider.clients:
                return self.reply(400, {"error": "invalid_client", "error_description": "unknown client"})
            d = dict(DEVICE_DEFAULTS, **s.get("device", {}))
            device_code = "dc-" + b64url(os.urandom(24))
            with provider.lock:
                provider.devices[device_code] = (one("client_id"), list(d["script"]), d["pending_forever"])
            entry["device_code"] = device_code
            verification = "%s/s/%s%s" % (self.base(), self.scenario()[0], d["verification_suffix"])
            answer = {"device_code": device_code, "user_code": USER_CODE, "verification_uri": verification}
            if d["expires_in"] is not None:
                answer["expires_in"] = d["expires_in"]
            if d["interval"] is not None:
                answer["interval"] = d["interval"]
            if d["complete"]:
                answer["verification_uri_complete"] = verification + "?user_code=" + USER_CODE + "&from=complete"
            self.reply(200, answer)

        def do_POST(self):
            name, rest = self.scenario()
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length)
            entry = {"method": "POST", "path": self.path, "scheme": scheme_of_server, "headers": dict(self.headers),
                     "body": raw.decode("utf-8", "replace")}
            try:
                if name is not None and rest == "device":
                    entry["form"] = urllib.parse.parse_qs(raw.decode(), keep_blank_values=True)
                    return self.device(SCENARIOS[name], entry["form"], entry)
                if name is None or rest != "token":
                    entry["outcome"] = "not found"
                    return self.reply(404, {"error": "not_found"})
                s = SCENARIOS[name]
                if "token_status" in s or "token_body" in s:
                    entry["outcome"] = "scripted"
                    return self.reply(s.get("token_status", 200), s["token_body"], reason=s.get("token_reason"))
                if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
                    entry["outcome"] = "wrong content type"
                    return self.reply(400, {"error": "invalid_request", "error_description": "Wrong content type"})
                form = urllib.parse.parse_qs(raw.decode(), keep_blank_values=True, strict_parsing=False)
                entry["form"] = form
                grant = form.get("grant_type", [None])[0]
                if grant == "urn:ietf:params:oauth:grant-type:device_code":
                    refusal = self.poll_device(form, entry)
                    if refusal:
                        entry["outcome"] = refusal[1]
                        return self.reply(refusal[0], {"error": refusal[1], "error_description": DEVICE_ERRORS.get(refusal[1], refusal[1])})
                    subject, client, why = "device-user", form["client_id"][0], None
                elif grant == "authorization_code":
                    subject, client, why = self.redeem_code(form)
                else:
                    subject, client, why = self.authenticate(form, entry, "%s/s/%s/token" % (self.base(), name))
                if why:
                    entry["outcome"] = why
                    return self.reply(401 if "client" in why or "assertion" in why else 400,
                                      {"error": "invalid_client" if "client" in why else "invalid_grant",
                                       "error_description": why})
                entry["outcome"] = "issued"
                token = provider.issue(subject, client)
                entry["issued_token"] = token
                self.reply(200, {"access_token": token, "token_type": "Bearer", "expires_in": 300, "id_token": token})
            finally:
                provider.log(entry)

        def poll_device(self, form, entry):
            """None when the token is due, else (status, error)."""
            one = lambda k: form.get(k, [None])[0]
            with provider.lock:
                known = provider.devices.get(one("device_code"))
                if known is None or known[0] != one("client_id"):
                    return 400, "invalid_grant"
                client, script, forever = known
                if script:
                    answer = script.pop(0)
                    return answer if isinstance(answer, tuple) else (400, answer)
                if forever:
                    return 400, "authorization_pending"
                del provider.devices[one("device_code")]
            return None

        def redeem_code(self, form):
            one = lambda k: form.get(k, [None])[0]
            with provider.lock:
                known = provider.codes.pop(one("code") or "", None)
            if known is None:
                return None, None, "unknown or used authorization code"
            client, redirect, challenge = known
            if one("client_id") != client or one("redirect_uri") != redirect:
                return None, None, "client_id or redirect_uri differ from the authorization request"
            verifier = one("code_verifier") or ""
            if b64url(hashlib.sha256(verifier.encode()).digest()) != challenge:
                return None, None, "code_verifier does not match the code_challenge"
            return "browser-user", client, None

        def authenticate(self, form, entry, token_url):
            one = lambda k: form.get(k, [None])[0]
            grant = one("grant_type")
            auth = self.headers.get("Authorization")
            if grant == "client_credentials" and auth:
                if not auth.startswith("Basic "):
                    return None, None, "client authentication is not Basic"
                decoded = base64.b64decode(auth[6:], validate=True).decode()
                cid, _, secret = decoded.partition(":")
                cid, secret = urllib.parse.unquote_plus(cid), urllib.parse.unquote_plus(secret)
                entry["basic_client_id"], entry["basic_secret_ok"] = cid, False
                if cid not in provider.clients or provider.clients[cid].get("secret") != secret:
                    return None, None, "client secret is wrong for client %s" % cid
                entry["basic_secret_ok"] = True
                return cid, cid, None
            if grant == "client_credentials" and one("client_assertion_type") == ASSERTION_TYPE:
                cid, why = provider.check_assertion(one("client_assertion") or "", token_url, entry)
                return cid, cid, why
            if grant == "client_credentials" and one("client_secret") is not None:
                cid = one("client_id")
                if cid not in provider.clients or provider.clients[cid].get("secret") != one("client_secret"):
                    return None, None, "client secret is wrong for client %s" % cid
                return cid, cid, None
            if grant == "password":
                cid, user = one("client_id"), one("username")
                if cid not in provider.clients:
                    return None, None, "unknown client %s" % cid
                if user not in provider.users or provider.users[user] != one("password"):
                    return None, None, "wrong user name or password"
                return user, cid, None
            return None, None, "unsupported grant %s" % grant

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--public-key-out", required=True)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    provider = Provider(args.clients, args.log)
    with open(args.public_key_out, "wb") as f:
        f.write(provider.signing_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                               serialization.PublicFormat.SubjectPublicKeyInfo))
    servers = [ThreadingHTTPServer((args.address, 0), make_handler(provider, "http"))]
    if args.tls_cert:
        tls = ThreadingHTTPServer((args.address, 0), make_handler(provider, "https"))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        tls.socket = context.wrap_socket(tls.socket, server_side=True)
        servers.append(tls)
    for s in servers:
        s.daemon_threads = True
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(json.dumps({"http": servers[0].server_address[1],
                      "https": servers[1].server_address[1] if len(servers) > 1 else None}), flush=True)
    sys.stdin.read()
    for s in servers:
        s.shutdown()
        s.server_close()


if __name__ == "__main__":
    main()
