"""LDAP and JWT logons from the C interface (by-value family) against the emulator: good and bad
credentials, expired and badly signed tokens, and no secret in the log output of log level 15.

Each logon runs in a child Python process so that the library's log lines, which go to standard
output, can be read back whole."""
import base64
import hashlib
import hmac
import json
import os
import time
import unittest

import vellamar_host as host

# The emulator's throwaway JWT key and its test directory user (testing/gateway/ldap_jwt_server.hpp).
JWT_KEY = b"vellamar-gateway-jwt-test-key-not-a-secret"
LDAP_USER = "ldapuser"
LDAP_PASSWORD = "ldap-pa$$word"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_jwt(subject, expires_in, key=JWT_KEY):
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = b64url(json.dumps({"sub": subject, "exp": int(time.time()) + expires_in}).encode())
    signing_input = f"{header}.{payload}"
    signature = b64url(hmac.new(key, signing_input.encode(), hashlib.sha256).digest())
    return f"{signing_input}.{signature}"


@unittest.skipUnless(os.environ.get("VELLAMAR_GATEWAY"), "needs the emulator program")
class LdapJwtLogons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gateway = host.GatewayProcess("--address", "127.0.0.1")
        cls.port = cls.gateway.port

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()

    def logon(self, **params):
        base = {"host": "127.0.0.1", "dbs_port": str(self.port), "sslmode": "DISABLE", "cop": "false",
                "logon_timeout": "20"}
        base.update(params)
        return host.logon_in_child(base)

    def test_ldap_with_user_and_password(self):
        err, _ = self.logon(logmech="LDAP", user=LDAP_USER, password=LDAP_PASSWORD)
        self.assertIsNone(err)

    def test_ldap_with_logdata(self):
        err, _ = self.logon(logmech="LDAP", logdata=f"{LDAP_USER}@@{LDAP_PASSWORD}")
        self.assertIsNone(err)

    def test_ldap_wrong_password_is_refused(self):
        err, _ = self.logon(logmech="LDAP", user=LDAP_USER, password="not-the-password")
        self.assertIsNotNone(err)
        self.assertIn("LDAP directory refused the logon of user ldapuser", err)
        self.assertNotIn("not-the-password", err)

    def test_ldap_without_credentials(self):
        err, _ = self.logon(logmech="LDAP")
        self.assertIsNotNone(err)
        self.assertIn("LDAP logon mechanism requires username and password, or logdata", err)

    def test_jwt_token_from_logdata(self):
        err, _ = self.logon(logmech="JWT", logdata="token=" + make_jwt("jwtuser", 3600))
        self.assertIsNone(err)

    def test_jwt_expired_or_badly_signed_is_refused(self):
        cases = {
            "expired": (make_jwt("jwtuser", -60), "JWT has expired"),
            "other key": (make_jwt("jwtuser", 3600, key=b"some-other-key"), "JWT signature does not verify"),
        }
        for name, (token, why) in cases.items():
            with self.subTest(name):
                err, _ = self.logon(logmech="JWT", logdata="token=" + token)
                self.assertIsNotNone(err)
                self.assertIn(why, err)

    def test_log_15_shows_neither_password_nor_token(self):
        token = make_jwt("jwtuser", 3600)
        signature = token.rsplit(".", 1)[1]
        for params, secrets in (
            ({"logmech": "LDAP", "user": LDAP_USER, "password": LDAP_PASSWORD}, [LDAP_PASSWORD]),
            ({"logmech": "LDAP", "logdata": f"{LDAP_USER}@@{LDAP_PASSWORD}"}, [LDAP_PASSWORD]),
            ({"logmech": "JWT", "logdata": "token=" + token}, [token, signature, token.split(".")[1]]),
        ):
            with self.subTest(params["logmech"]):
                err, out = self.logon(log="15", **params)
                self.assertIsNone(err)
                self.assertIn("VELLGSS", out)  # the security layer did log
                for secret in secrets:
                    self.assertNotIn(secret, out)


if __name__ == "__main__":
    unittest.main()
