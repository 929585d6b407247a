"""Identity-provider logons (CRED, SECRET, ROPC, BEARER) through ctypes against the emulator and the
local OpenID Connect provider, over http and https: the forms the provider receives, the JWT logon
that follows, the error matrix, key files refused before any traffic, and no secret in log=15.

The library's log lines are read from the process's standard output, captured around each logon."""
import base64
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import tempfile
import time
import unittest
from urllib.parse import quote_plus

import oidc_host as idp
import vellamar_host as host

ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"


def form(*pairs):
    return "&".join("%s=%s" % (k, quote_plus(v, safe="-_.~")) for k, v in pairs)


@unittest.skipUnless(os.environ.get("VELLAMAR_GATEWAY") and shutil.which("openssl"),
                     "needs the emulator program and the openssl command")
class IdentityProviderLogons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vellamar-idp-e2e-")
        cls.keys = idp.make_keys(cls.dir)
        cls.provider = idp.Provider(cls.dir, cls.keys)
        cls.gateway = idp.Gateway(cls.provider, url=cls.provider.url("ok"))
        cls.url_only = idp.Gateway(cls.provider, url=cls.provider.url("ok"), client_id=None)
        cls.client_only = idp.Gateway(cls.provider, url=None)
        with open(cls.keys["client_cert"]) as f:
            pem = f.read()
        der = base64.b64decode("".join(l for l in pem.splitlines() if l and not l.startswith("-----")))
        cls.thumbprint = base64.urlsafe_b64encode(hashlib.sha1(der).digest()).rstrip(b"=").decode()

    @classmethod
    def tearDownClass(cls):
        for gw in (cls.gateway, cls.url_only, cls.client_only):
            gw.stop()
        cls.provider.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def params(self, logmech, scheme="http", gateway=None, **extra):
        p = {"host": "127.0.0.1", "dbs_port": str((gateway or self.gateway).port), "sslmode": "DISABLE", "cop": "false",
             "logon_timeout": "30", "logmech": logmech, "sslca": self.keys["ca"]}
        if scheme == "https":
            p["oidc_metadata"] = self.provider.url("ok", "https")
        p.update(extra)
        return p

    def flow_params(self, flow, scheme="http"):
        if flow == "CRED":
            body = form(("grant_type", "client_credentials"), ("client_id", idp.CLIENT_ID), ("client_secret", idp.CLIENT_SECRET))
            return self.params("CRED", scheme, logdata=body)
        if flow == "SECRET":
            return self.params("SECRET", scheme, logdata=idp.CLIENT_SECRET)
        if flow == "ROPC":
            return self.params("ROPC", scheme, user=idp.USER, password=idp.PASSWORD)
        return self.params("BEARER", scheme, jws_private_key=self.keys["client_pem"])

    def run_logon(self, params):
        before = len(self.provider.entries())
        err, log = idp.logon(params)
        return err, log, self.provider.entries()[before:]

    def test_each_flow_ends_in_a_jwt_logon_the_emulator_accepts(self):
        subjects = {"CRED": idp.CLIENT_ID, "SECRET": idp.CLIENT_ID, "ROPC": idp.USER, "BEARER": idp.CLIENT_ID}
        for scheme in ("http", "https"):
            for flow, subject in subjects.items():
                with self.subTest(flow=flow, scheme=scheme):
                    err, _, seen = self.run_logon(self.flow_params(flow, scheme))
                    self.assertIsNone(err)
                    self.assertEqual([e["method"] for e in seen], ["GET", "POST"])
                    self.assertTrue(all(e["scheme"] == scheme for e in seen))
                    self.assertEqual(seen[1]["outcome"], "issued")
                    connect = self.gateway.logons()[-1]
                    self.assertIn("JWT", connect["mechanism"])
                    self.assertEqual(connect["principal"], subject)
                    self.assertIn(";LM=%s;" % flow, connect["attributes"])
                    # The discovery connection's certificate status is reported for https only.
                    self.assertEqual("IDPC=" in connect["attributes"], scheme == "https")

    def test_the_provider_sees_exactly_the_forms(self):
        token_url = self.provider.url("ok") + "/token"
        cases = {
            "CRED": lambda p: p["logdata"],
            "SECRET": lambda p: form(("grant_type", "client_credentials"), ("scope", idp.SCOPE)),
            "ROPC": lambda p: form(("grant_type", "password"), ("client_id", idp.CLIENT_ID), ("scope", idp.SCOPE),
                                   ("username", idp.USER), ("password", idp.PASSWORD)),
        }
        for flow, expected in cases.items():
            with self.subTest(flow):
                params = self.flow_params(flow)
                err, _, seen = self.run_logon(params)
                self.assertIsNone(err)
                post = seen[-1]
                self.assertEqual(post["body"], expected(params))
                self.assertEqual(post["headers"]["Content-Type"], "application/x-www-form-urlencoded")
                names = list(post["headers"])
                if flow == "SECRET":
                    self.assertEqual(names[:3], ["Host", "Authorization", "Content-Type"])
                    basic = base64.b64encode((quote_plus(idp.CLIENT_ID) + ":" + quote_plus(idp.CLIENT_SECRET)).encode()).decode()
                    self.assertEqual(post["headers"]["Authorization"], "Basic " + basic)
                else:
                    self.assertNotIn("Authorization", names)
        with self.subTest("BEARER"):
            err, _, seen = self.run_logon(self.flow_params("BEARER"))
            self.assertIsNone(err)
            post = seen[-1]
            assertion = post["form"]["client_assertion"][0]
            self.assertEqual(post["body"], form(("grant_type", "client_credentials"), ("scope", idp.SCOPE)) +
                             "&client_assertion_type=" + ASSERTION_TYPE + "&client_assertion=" + assertion)
            self.assertEqual(post["assertion_header"], '{"alg": "RS256", "typ": "JWT"}')
            self.assertRegex(post["assertion_claims"],
                             r'^\{"iss": "vellamar-client", "sub": "vellamar-client", "aud": "%s", "exp": \d+, '
                             r'"jti": "[A-Za-z0-9_-]{22}"\}$' % re.escape(token_url))
            claims = json.loads(post["assertion_claims"])
            self.assertTrue(50 <= claims["exp"] - time.time() <= 61)

    def test_basic_credentials_are_form_encoded_before_base64(self):
        # A ":" in the client id would otherwise move the split between id and secret.
        err, _, seen = self.run_logon(self.params("SECRET", logdata=idp.ODD_CLIENT_SECRET, oidc_clientid=idp.ODD_CLIENT_ID))
        self.assertIsNone(err)
        self.assertEqual(seen[-1]["basic_client_id"], idp.ODD_CLIENT_ID)
        self.assertTrue(seen[-1]["basic_secret_ok"])

    def test_rs256_rs384_rs512_from_pem_and_jwk_verify_at_the_provider(self):
        for alg in ("RS256", "RS384", "RS512"):
            for key, cert, header in {
                "RS256": (("client_pem", None, '{"alg": "%s", "typ": "JWT"}' % alg),
                          ("client_jwk", "client_cert", '{"alg": "%s", "kid": "client-key-1", "typ": "JWT", "x5t": "%s"}'
                           % (alg, self.thumbprint))),
                "RS384": (("client_pem", "client_cert", '{"alg": "%s", "typ": "JWT", "x5t": "%s"}' % (alg, self.thumbprint)),
                          ("client_jwk", None, '{"alg": "%s", "kid": "client-key-1", "typ": "JWT"}' % alg)),
                "RS512": (("client_pem", None, '{"alg": "%s", "typ": "JWT"}' % alg),
                          ("client_nokid_jwk", "client_cert", '{"alg": "%s", "typ": "JWT", "x5t": "%s"}' % (alg, self.thumbprint))),
            }[alg]:
                with self.subTest(alg=alg, key=key, cert=cert):
                    extra = {"jws_cert": self.keys[cert]} if cert else {}
                    err, _, seen = self.run_logon(self.params("BEARER", jws_algorithm=alg, jws_private_key=self.keys[key], **extra))
                    self.assertIsNone(err)
                    self.assertEqual(seen[-1]["verified_alg"], alg)
                    self.assertEqual(seen[-1]["assertion_header"], header)
                    attrs = self.gateway.logons()[-1]["attributes"]
                    members = ",".join(m for m in ("kid", "x5t") if '"%s"' % m in header)
                    self.assertIn(";LM=BEARER;JWS=%s;" % alg + ("JH=%s;" % members if members else ""), attrs)

    def test_two_logons_in_the_same_second_carry_different_jti(self):
        # Two logons side by side, until a pair signs within the same second (the same exp).
        for _ in range(5):
            before = len(self.provider.entries())
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                results = list(pool.map(lambda p: idp.logon(p, capture=False), [self.flow_params("BEARER")] * 2))
            self.assertEqual([err for err, _ in results], [None, None])
            claims = [json.loads(e["assertion_claims"]) for e in self.provider.entries()[before:] if "assertion_claims" in e]
            self.assertEqual(len(claims), 2)
            self.assertNotEqual(claims[0]["jti"], claims[1]["jti"])
            if claims[0]["exp"] == claims[1]["exp"]:
                return
        self.fail("no two logons fell into the same second")

    def test_error_matrix(self):
        k = self.keys
        url = self.provider.url
        cases = [
            # (name, params, fragments of the error, provider requests expected)
            ("552 CRED user", self.params("CRED", user="u", logdata="x"), ["[Error 552] Do not specify user with logmech CRED"], 0),
            ("553 SECRET password", self.params("SECRET", password="p", logdata="x"),
             ["[Error 553] Do not specify password with logmech SECRET"], 0),
            ("554 ROPC logdata", self.params("ROPC", user="u", password="p", logdata="x"),
             ["[Error 554] Do not specify logdata with logmech ROPC"], 0),
            ("554 CRED clientid", self.params("CRED", logdata="x", oidc_clientid="c"),
             ["[Error 554] Do not specify oidc_clientid with logmech CRED"], 0),
            ("554 CRED scope", self.params("CRED", logdata="x", oidc_scope="s"), ["[Error 554] Do not specify oidc_scope with logmech CRED"], 0),
            ("CRED logdata", self.params("CRED"), ["] Connection parameter logdata is required with logmech CRED"], 0),
            ("SECRET logdata", self.params("SECRET"), ["] Connection parameter logdata is required with logmech SECRET"], 0),
            ("ROPC user", self.params("ROPC", password="p"), ["] Connection parameter user is required with logmech ROPC"], 0),
            ("ROPC password", self.params("ROPC", user="u"), ["] Connection parameter password is required with logmech ROPC"], 0),
            ("BEARER key", self.params("BEARER"), ["] Connection parameter jws_private_key is required with logmech BEARER"], 0),
            ("BEARER lower-case alg", self.params("BEARER", jws_algorithm="rs256", jws_private_key=k["client_pem"]),
             ["Invalid argument rs256 was specified for the jws_algorithm connection parameter"], 0),
            ("BEARER user before alg", self.params("BEARER", user="u", jws_algorithm="rs256"), ["[Error 552] Do not specify user"], 0),
            ("BEARER alg before logdata", self.params("BEARER", logdata="x", jws_algorithm="HS256"),
             ["Invalid argument HS256 was specified for the jws_algorithm"], 0),
            ("BEARER logdata", self.params("BEARER", logdata="x"), ["[Error 554] Do not specify logdata with logmech BEARER"], 0),
            ("CODE logdata", self.params("CODE", logdata="x"), ["[Error 554] Do not specify logdata with logmech CODE"], 0),
            ("555 BROWSER without browser", self.params("BROWSER"),
             ["[Error 555] Browser Authentication Mechanism requires browser to be specified for linux"], 0),
            ("556 no client id", self.params("SECRET", gateway=self.url_only, logdata="x", oidc_clientid="c", oidc_metadata=url("ok")),
             ["[Error 556] This database does not support logmech SECRET"], 0),
            ("556 no URL", self.params("ROPC", gateway=self.client_only, user="u", password="p", oidc_metadata=url("ok")),
             ["[Error 556] This database does not support logmech ROPC"], 0),
            ("566 status", self.params("SECRET", logdata="x", oidc_metadata=url("discovery-404")),
             ["[Error 566] Failed to obtain metadata from Identity Provider",
              "Caused by [Version 20.0.13] [Session 0] [Vellamar SQL Driver] [Error 558] Received error response code 404 Not Found from URL "
              + url("discovery-404") + "/.well-known/openid-configuration"], 1),
            ("566 untrusted certificate", self.params("SECRET", logdata="x", oidc_metadata=url("ok", "https"), sslca=k["stranger_ca"]),
             ["[Error 566] Failed to obtain metadata from Identity Provider", "HTTP request failed for " + url("ok", "https"),
              "TLS certificate verification failed for VERIFY-FULL"], 0),
            ("metadata JSON", self.params("SECRET", logdata="x", oidc_metadata=url("discovery-notjson")),
             ["] Failed to parse metadata JSON from Identity Provider\n"], 1),
            ("567 no token endpoint", self.params("SECRET", logdata="x", oidc_metadata=url("no-token-endpoint")),
             ["[Error 567] Failed to obtain token from Identity Provider", "Invalid scheme  specified in URL "], 1),
            ("567 https downgraded", self.params("ROPC", user="u", password="p", oidc_metadata=url("http-token-endpoint", "https")),
             ["[Error 567] Failed to obtain token from Identity Provider", "does not use https like the metadata URL"], 1),
            ("567 scripted 400", self.params("SECRET", logdata="x", oidc_metadata=url("token-400")),
             ["[Error 567] Failed to obtain token", "[Error 558] Received error response code 400 Scripted refusal from URL " +
              url("token-400") + "/token"], 2),
            ("567 wrong secret", self.params("SECRET", logdata="wrong"),
             ["[Error 567]", "[Error 558] Received error response code 401 client secret is wrong for client vellamar-client"], 2),
            ("567 wrong password", self.params("ROPC", user=idp.USER, password="wrong"),
             ["[Error 567]", "[Error 558] Received error response code 400 wrong user name or password"], 2),
            ("567 status 500", self.params("SECRET", logdata="x", oidc_metadata=url("token-500")),
             ["[Error 567]", "[Error 558] Received error response code 500 Internal Server Error from URL"], 2),
            ("token JSON", self.params("SECRET", logdata="x", oidc_metadata=url("token-notjson")),
             ["] Failed to parse token JSON from Identity Provider\n"], 2),
            ("568 missing", self.params("SECRET", logdata="x", oidc_metadata=url("token-missing")),
             ["[Error 568] Missing access_token in response from Identity Provider " + url("token-missing") + "/token\n"], 2),
            ("568 null", self.params("SECRET", logdata="x", oidc_metadata=url("token-null")),
             ["[Error 568] Missing access_token in response from Identity Provider " + url("token-null") + "/token\n"], 2),
            ("568 name with %", self.params("SECRET", logdata=idp.CLIENT_SECRET, oidc_token="id%v_token"),
             ["[Error 568] Missing id%v_token in response from Identity Provider " + url("ok") + "/token\n"], 2),
            # A token is logon data as it stands: a numeric one reaches the gateway in its text form,
            # and one that looks like an encrypted-password reference opens no file.
            ("numeric token", self.params("SECRET", logdata="x", oidc_metadata=url("token-number")), ["JWT is not three parts"], 2),
            ("reference-like token", self.params("SECRET", logdata="x", oidc_metadata=url("token-encpass")),
             ["JWT is not three parts"], 2),
        ]
        for name, params, fragments, requests in cases:
            with self.subTest(name):
                err, _, seen = self.run_logon(params)
                self.assertIsNotNone(err)
                for fragment in fragments:
                    self.assertIn(fragment, err)
                self.assertEqual(len(seen), requests, seen)

    def test_oidc_sslmode_is_honoured(self):
        # The provider's certificate is checked at VERIFY-FULL whatever sslmode says for the
        # database, unless oidc_sslmode asks for less.
        stranger = dict(self.flow_params("SECRET", "https"), sslca=self.keys["stranger_ca"])
        err, _, _ = self.run_logon(stranger)
        self.assertIn("TLS certificate verification failed for VERIFY-FULL", err)
        err, _, seen = self.run_logon(dict(stranger, oidc_sslmode="ALLOW"))
        self.assertIsNone(err)
        self.assertEqual(seen[-1]["outcome"], "issued")
        err, _, _ = self.run_logon(dict(stranger, oidc_sslmode="VERIFY-CA"))
        self.assertIn("TLS certificate verification failed for VERIFY-CA", err)

    def test_another_token_member_can_be_named(self):
        err, _, seen = self.run_logon(dict(self.flow_params("SECRET"), oidc_token="id_token"))
        self.assertIsNone(err)

    def test_key_file_errors_come_before_any_network_traffic(self):
        k = self.keys
        cases = [
            (k["upper_pem"], None, "Private key file %s is missing a supported file extension .pem or .jwk" % k["upper_pem"]),
            (k["ec_pem"], None, "Cannot obtain RSA private key from PEM file " + k["ec_pem"]),
            (k["traditional_pem"], None, "Unable to parse private key from PEM file " + k["traditional_pem"]),
            (k["encrypted_pem"], None, "Unable to parse private key from PEM file " + k["encrypted_pem"]),
            (k["noblock_pem"], None, "Unable to parse private key from PEM file " + k["noblock_pem"]),
            (os.path.join(self.dir, "missing.pem"), None, "Unable to read private key from PEM file"),
            (k["padded_jwk"], None, "File %s contains invalid n value " % k["padded_jwk"]),
            (k["padded_d_jwk"], None, "File %s contains invalid d value \n" % k["padded_d_jwk"]),
            (k["wide_e_jwk"], None, "File %s contains invalid e value %d\n" % (k["wide_e_jwk"], (1 << 63) + 1)),
            (k["ec_jwk"], None, "File %s does not contain required n value" % k["ec_jwk"]),
            (k["no_dq_jwk"], None, "File %s does not contain required dq value" % k["no_dq_jwk"]),
            (k["notjson_jwk"], None, "Unable to parse JWK file " + k["notjson_jwk"]),
            (k["client_pem"], k["noblock_pem"], "Unable to parse X.509 certificate from file " + k["noblock_pem"]),
            (k["client_pem"], os.path.join(self.dir, "missing-cert.pem"), "Unable to read X.509 certificate from file"),
        ]
        before = self.gateway.stats()["accepted"]
        for key, cert, fragment in cases:
            with self.subTest(os.path.basename(key) + (" " + os.path.basename(cert) if cert else "")):
                extra = {"jws_cert": cert} if cert else {}
                err, _, seen = self.run_logon(self.params("BEARER", jws_private_key=key, **extra))
                self.assertIsNotNone(err)
                self.assertIn(fragment, err)
                self.assertEqual(seen, [])
        # Not even the temporary connection reached the gateway.
        self.assertEqual(self.gateway.stats()["accepted"], before)

    def test_log_15_holds_no_secret_password_assertion_or_token(self):
        runs = [
            ("CRED", self.flow_params("CRED", "https")),
            ("SECRET", self.flow_params("SECRET", "https")),
            ("ROPC", self.flow_params("ROPC", "https")),
            ("BEARER jwk", self.params("BEARER", "https", jws_private_key=self.keys["client_jwk"],
                                       jws_cert=self.keys["client_cert_and_key"])),
        ]
        with open(self.keys["client_jwk"]) as f:
            jwk = json.load(f)
        for name, params in runs:
            with self.subTest(name):
                err, log, seen = self.run_logon(dict(params, log="15"))
                self.assertIsNone(err)
                self.assertIn("> enter", log)
                self.assertIn("DRVSQL-DEBUG", log)
                # The flow runs on a temporary connection that logs its way in and out.
                self.assertIn("> enter makeLogMechNoneConnection ", log)
                self.assertIn("< leave makeLogMechNoneConnection ", log)
                post = seen[-1]
                secrets = [idp.CLIENT_SECRET, quote_plus(idp.CLIENT_SECRET), idp.PASSWORD, quote_plus(idp.PASSWORD),
                           post["issued_token"], post["issued_token"].split(".")[2]]
                if "Authorization" in post["headers"]:
                    secrets += [post["headers"]["Authorization"], post["headers"]["Authorization"][6:]]
                if "client_assertion" in post.get("form", {}):
                    assertion = post["form"]["client_assertion"][0]
                    secrets += [assertion, assertion.split(".")[2]]
                    secrets += [jwk[m] for m in ("d", "p", "q", "dp", "dq", "qi")]
                for secret in secrets:
                    self.assertNotIn(secret, log)
                if name == "BEARER jwk":
                    dumped = idp.hex_dump_after(log, "loadX509Thumbprint: abyContents=")
                    self.assertIn(b"-----BEGIN CERTIFICATE-----", dumped)
                    self.assertNotIn(b"PRIVATE KEY", dumped)


if __name__ == "__main__":
    unittest.main()
