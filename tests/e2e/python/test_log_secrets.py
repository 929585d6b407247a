"""No secret reaches the log output with every log bit on, for each way a logon can carry one:
VX2 over plain TCP and over TLS through a proxy that is given a password, LDAP with a password and
with logon data, a JWT token, an encrypted-password reference, and the six identity-provider logons
(client secret, form body, resource owner's password, private key and assertion, device code,
authorization code and code verifier, and the tokens the provider issued).

A secret may hide in a hex dump, where it is split over lines and shown once as digits and once
between bars: the dumps are read back into bytes and searched as well as the text."""
import json
import os
import re
import shutil
import sys
import tempfile
import unittest
from urllib.parse import quote_plus

import oidc_host as idp
import test_encrypted_password as encrypted
import vellamar_host as host

EVERY_LOG_BIT = str(2**64 - 1)
DUMP_LINE = re.compile(r"^[0-9a-f]{8}  ((?:[0-9a-f]{2}  ?){1,16})")
CURL = ("env -u LD_PRELOAD " if os.environ.get("LD_PRELOAD") else "") + "curl -sS -L -o /dev/null --max-time 20 PLACEHOLDER"
LDAP_USER, LDAP_PASSWORD = "ldapuser", "ldap-pa$$word"


def dumped_bytes(log):
    """The bytes of every hex dump in the log, one run per dump."""
    runs, current = [], bytearray()
    for line in log.splitlines():
        m = DUMP_LINE.match(line)
        if m:
            if line.startswith("00000000") and current:
                runs.append(bytes(current))
                current = bytearray()
            current += bytes.fromhex(m.group(1).replace(" ", ""))
        elif current:
            runs.append(bytes(current))
            current = bytearray()
    if current:
        runs.append(bytes(current))
    return runs


def spellings(secret):
    """The forms in which a secret could be shown: as it is, form-encoded and as hexadecimal digits."""
    raw = secret.encode() if isinstance(secret, str) else secret
    text = raw.decode("latin-1")
    return {text, quote_plus(text, safe="-_.~"), raw.hex(), raw.hex().upper()}


@unittest.skipUnless(os.environ.get("VELLAMAR_GATEWAY") and shutil.which("openssl") and shutil.which("curl"),
                     "needs the emulator program, the openssl command and curl")
class NoSecretInTheLog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vellamar-log-secrets-")
        cls.keys = idp.make_keys(cls.dir)
        cls.provider = idp.Provider(cls.dir, cls.keys)
        cls.gateway = idp.Gateway(cls.provider, url=cls.provider.url("ok"))
        cls.tls = host.GatewayProcess("--address", "127.0.0.1", "--tls", "--connect-proxy")
        with open(cls.keys["client_jwk"]) as f:
            cls.jwk = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.tls.stop()
        cls.gateway.stop()
        cls.provider.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def assert_hidden(self, log, secrets):
        dumps = dumped_bytes(log)
        flat = log.replace(" ", "")
        for secret in filter(None, secrets):
            for shown in spellings(secret):
                self.assertNotIn(shown, log)
                # Hexadecimal digits of a dump are separated by blanks.
                if all(c in "0123456789abcdefABCDEF" for c in shown):
                    self.assertNotIn(shown.lower(), flat.lower())
                for dump in dumps:
                    self.assertNotIn(shown.encode("latin-1"), dump)

    def params(self, **extra):
        p = {"host": "127.0.0.1", "cop": "false", "sslmode": "DISABLE", "dbs_port": str(self.gateway.port),
             "logon_timeout": "30", "log": EVERY_LOG_BIT}
        p.update(extra)
        return p

    def test_database_logons(self):
        token = __import__("test_ldap_jwt").make_jwt("jwtuser", 3600)
        cases = [
            ("VX2", self.params(user="guest", password="please"), ["please"]),
            ("VX2 over TLS through a proxy",
             self.params(user="guest", password="please", sslmode="REQUIRE", https_port=str(self.tls.port),
                         https_proxy="http://127.0.0.1:%d" % self.tls.proxy_port, https_proxy_user="proxyuser",
                         https_proxy_password="proxy-pa$$word", proxy_bypass_hosts="nothing.example"),
             ["please", "proxy-pa$$word"]),
            ("LDAP", self.params(logmech="LDAP", user=LDAP_USER, password=LDAP_PASSWORD), [LDAP_PASSWORD]),
            ("LDAP logdata", self.params(logmech="LDAP", logdata=LDAP_USER + "@@" + LDAP_PASSWORD), [LDAP_PASSWORD]),
            ("JWT", self.params(logmech="JWT", logdata="token=" + token), [token, token.rsplit(".", 1)[1]]),
            ("encrypted password", self.params(user="guest", password=encrypted.reference("cbc")),
             encrypted.secrets("cbc", "please")),
        ]
        for name, params, secrets in cases:
            with self.subTest(name):
                err, log = idp.logon(params)
                self.assertIsNone(err)
                self.assertIn("DRVSQL-DUMP", log)
                self.assertTrue(dumped_bytes(log))
                self.assert_hidden(log, secrets)

    def test_identity_provider_logons(self):
        body = "grant_type=client_credentials&client_id=%s&client_secret=%s" % (
            quote_plus(idp.CLIENT_ID), quote_plus(idp.CLIENT_SECRET))
        cases = [
            ("CRED", dict(logmech="CRED", logdata=body)),
            ("SECRET", dict(logmech="SECRET", logdata=idp.CLIENT_SECRET)),
            ("ROPC", dict(logmech="ROPC", user=idp.USER, password=idp.PASSWORD)),
            ("BEARER", dict(logmech="BEARER", jws_private_key=self.keys["client_jwk"], jws_cert=self.keys["client_cert_and_key"])),
            ("CODE", dict(logmech="CODE", code_append_file=os.path.join(self.dir, "instructions.txt"))),
            ("BROWSER", dict(logmech="BROWSER", browser_timeout="30",
                             browser=CURL.replace("PLACEHOLDER", "--cacert %s PLACEHOLDER" % self.keys["ca"]))),
        ]
        private = [self.jwk[m] for m in ("d", "p", "q", "dp", "dq", "qi")]
        for name, extra in cases:
            with self.subTest(name):
                before = len(self.provider.entries())
                err, log = idp.logon(self.params(oidc_metadata=self.provider.url("ok", "https"), sslca=self.keys["ca"], **extra))
                self.assertIsNone(err)
                seen = self.provider.entries()[before:]
                secrets = [idp.CLIENT_SECRET, idp.PASSWORD, body] + private
                for e in seen:
                    secrets += [e.get("issued_token"), e.get("device_code"), e["headers"].get("Authorization")]
                    for key in ("code", "code_verifier", "device_code", "client_assertion", "password", "client_secret"):
                        secrets += (e.get("form") or {}).get(key, [])
                issued = [e["issued_token"] for e in seen if e.get("issued_token")]
                self.assertTrue(issued)
                secrets += [t.rsplit(".", 1)[1] for t in issued]
                self.assert_hidden(log, secrets)


if __name__ == "__main__":
    unittest.main()
