"""Device-code (CODE) and browser (BROWSER) logons through ctypes against the emulator and the
local OpenID Connect provider: the scripted polling answers, the instructions file, the redirect
listener with curl as the browser, and a scripted client for browsers that get the redirect wrong.
Nothing secret may reach the log=15 output."""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest
import urllib.parse

import oidc_host as idp

# The sanitizer runtime that the tests preload into the host hangs curl: browsers go without it.
CURL = ("env -u LD_PRELOAD " if os.environ.get("LD_PRELOAD") else "") + "curl -sS -L -o /dev/null --max-time 20 PLACEHOLDER"
MISBEHAVING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "misbehaving_browser.py")
TIME = r"\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3}"


@unittest.skipUnless(os.environ.get("VELLAMAR_GATEWAY") and shutil.which("openssl") and shutil.which("curl"),
                     "needs the emulator program, the openssl command and curl")
class InteractiveLogons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vellamar-idp-interactive-")
        cls.keys = idp.make_keys(cls.dir)
        cls.provider = idp.Provider(cls.dir, cls.keys)
        cls.gateway = idp.Gateway(cls.provider, url=cls.provider.url("ok"))

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.provider.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def params(self, logmech, scenario=None, **extra):
        p = {"host": "127.0.0.1", "dbs_port": str(self.gateway.port), "sslmode": "DISABLE", "cop": "false",
             "logon_timeout": "30", "logmech": logmech}
        if scenario:
            p["oidc_metadata"] = self.provider.url(scenario)
        p.update(extra)
        return p

    def run_logon(self, params):
        before = len(self.provider.entries())
        err, log = idp.logon(params)
        return err, log, self.provider.entries()[before:]

    def assert_no_secret(self, log, seen):
        secrets = []
        for e in seen:
            secrets += [e.get("issued_token"), e.get("device_code")]
            form = e.get("form") or {}
            for key in ("code", "code_verifier", "device_code"):
                secrets += form.get(key, [])
        secrets = [s for s in secrets if s]
        self.assertTrue(secrets)
        for s in secrets:
            for shown in {s, urllib.parse.quote_plus(s, safe="-_.~"), s[:24]}:
                self.assertNotIn(shown, log)

    # Device code

    def append_file(self, name, content=""):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(content)
        return path

    def test_code_logs_on_after_pending_and_slow_down(self):
        path = self.append_file("instructions.txt", "earlier content\n")
        start = time.monotonic()
        err, log, seen = self.run_logon(self.params("CODE", code_append_file=path, log="15"))
        elapsed = time.monotonic() - start
        self.assertIsNone(err)
        device = [e for e in seen if e["path"].endswith("/device")]
        polls = [e for e in seen if e["path"].endswith("/token")]
        self.assertEqual(1, len(device))
        self.assertEqual({"client_id": [idp.CLIENT_ID], "scope": [idp.SCOPE]}, device[0]["form"])
        self.assertEqual(["authorization_pending", "slow_down", "issued"], [e["outcome"] for e in polls])
        for e in polls:
            self.assertEqual([device[0]["device_code"]], e["form"]["device_code"])
            self.assertEqual(["urn:ietf:params:oauth:grant-type:device_code"], e["form"]["grant_type"])
        # Interval 0 waits the small minimum; slow_down adds five seconds.
        self.assertGreaterEqual(elapsed, 5.0)
        connect = self.gateway.logons()[-1]
        self.assertTrue(connect["mechanism"].endswith("JWT"))
        self.assertIn(";LM=CODE;", connect["attributes"])

        with open(path) as f:
            lines = f.read().split("\n")
        self.assertEqual("earlier content", lines[0])
        block = lines[1:9]
        stamp = re.match(TIME, block[0]).group(0)
        rule = " " + "-" * 89
        verification = self.provider.url("ok") + "/activate"
        self.assertEqual([stamp, stamp + rule,
                          stamp + " To proceed with Vellamar authentication, use your web browser to visit the following URL:",
                          stamp + "   " + verification + "?user_code=WDJB-MJHT", stamp + " Then confirm the following code:",
                          stamp + "   WDJB-MJHT", stamp + rule, stamp], block)
        self.assertEqual([""], lines[9:])
        self.assert_no_secret(log, seen)
        self.assertIn("dar.M_sDeviceCode=\n", log.replace("\r", ""))

    def test_display_url(self):
        base = self.provider.url
        cases = [("device-query", base("device-query") + "/activate?tenant=t1&user_code=WDJB-MJHT"),
                 ("device-complete", base("device-complete") + "/activate?user_code=WDJB-MJHT&from=complete")]
        for scenario, shown in cases:
            with self.subTest(scenario=scenario):
                path = self.append_file(scenario + ".txt")
                err, _, _ = self.run_logon(self.params("CODE", scenario, code_append_file=path))
                self.assertIsNone(err)
                with open(path) as f:
                    self.assertEqual("   " + shown, f.read().split("\n")[3][23:])

    def test_code_failures(self):
        missing = os.path.join(self.dir, "no-such-folder", "instructions.txt")
        quiet = self.append_file("quiet.txt")
        cases = [
            ("device-expires", {}, ["Failed to obtain token from Identity Provider", "expired after 1 seconds"], True),
            ("device-expired-token", {}, ["[Error 558]", "Received error response code 400", "The device code has expired"], True),
            ("device-401-pending", {}, ["[Error 558]", "Received error response code 401"], True),
            ("device-auth-500", {}, ["Failed to obtain Device Authorization Response from Identity Provider", "[Error 558]"], False),
            ("device-auth-notjson", {}, ["Failed to parse Device Authorization Response from Identity Provider"], False),
            ("device-auth-fraction", {}, ["Failed to parse Device Authorization Response from Identity Provider", "interval"], False),
            ("ok", {"code_append_file": missing},
             ["Unable to open file %s specified by code_append_file connection parameter" % missing, "no such file"], False),
            ("ok", {"user": "someone"}, ["[Error 552] Do not specify user with logmech CODE"], False),
        ]
        for scenario, extra, texts, polled in cases:
            with self.subTest(scenario=scenario, extra=extra):
                params = self.params("CODE", scenario, **dict({"code_append_file": quiet}, **extra))
                start = time.monotonic()
                err, _, seen = self.run_logon(params)
                self.assertLess(time.monotonic() - start, 20)
                self.assertIsNotNone(err)
                for t in texts:
                    self.assertIn(t, err)
                self.assertEqual(polled, any(e["path"].endswith("/token") for e in seen))
        self.assertFalse(os.path.exists(os.path.dirname(missing)))

    def test_code_without_expiry_polls_no_longer_than_the_logon_timeout(self):
        params = self.params("CODE", "device-no-expiry", code_append_file=self.append_file("no-expiry.txt"), logon_timeout="2")
        start = time.monotonic()
        err, _, seen = self.run_logon(params)
        took = time.monotonic() - start
        self.assertIsNotNone(err)
        self.assertIn("Failed to obtain token from Identity Provider", err)
        self.assertIn("the device authorization response has no expires_in, and the logon was not approved within 2 seconds", err)
        # Pending answers keep it polling until the bound, counted from the device answer (the
        # temporary connection and discovery come before); the ceiling only tells a bounded logon
        # from an endless one, with room for a loaded machine.
        self.assertGreaterEqual(sum(e["path"].endswith("/token") for e in seen), 3)
        self.assertGreater(took, 1.5)
        self.assertLess(took, 20)

    # Browser

    def test_browser_logs_on_through_curl(self):
        err, log, seen = self.run_logon(self.params("BROWSER", browser=CURL, log="15"))
        self.assertIsNone(err)
        authorize = [e for e in seen if "/authorize" in e["path"]]
        token = [e for e in seen if e["path"].endswith("/token")]
        self.assertEqual(1, len(authorize))
        q = authorize[0]["query"]
        self.assertEqual(["S256"], q["code_challenge_method"])
        self.assertEqual(43, len(q["code_challenge"][0]))
        self.assertTrue(re.fullmatch(r"http://127\.0\.0\.1:\d+/openid-callback", q["redirect_uri"][0]))
        self.assertTrue(q["state"][0])
        self.assertEqual(["issued"], [e["outcome"] for e in token])
        form = token[0]["form"]
        self.assertEqual(43, len(form["code_verifier"][0]))
        # The code holds "/", "+" and "=": it reached the provider decoded, as issued.
        self.assertTrue(form["code"][0].startswith("c/") and form["code"][0].endswith("+="))
        self.assertEqual(q["redirect_uri"], form["redirect_uri"])
        connect = self.gateway.logons()[-1]
        self.assertTrue(connect["mechanism"].endswith("JWT"))
        self.assertIn(";BA=Y;LM=BROWSER;", connect["attributes"])
        self.assert_no_secret(log, seen)

    def zombie_children(self):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] == "Z" and int(fields[1]) == os.getpid():
                found.append(pid)
        return found

    def test_browser_program_is_reaped(self):
        err, _, _ = self.run_logon(self.params("BROWSER", browser=CURL))
        self.assertIsNone(err)
        for _ in range(50):
            if not self.zombie_children():
                break
            time.sleep(0.1)
        self.assertEqual([], self.zombie_children())

    def browser(self, mode, answers):
        unpreload = "env -u LD_PRELOAD " if os.environ.get("LD_PRELOAD") else ""
        return "%s%s %s %s %s PLACEHOLDER" % (unpreload, sys.executable, MISBEHAVING, mode, answers)

    def test_misbehaving_browsers(self):
        cases = [
            ("favicon", {}, "HTTP/1.1 404 Not Found", "[Error 565] Did not receive authorization code for logmech BROWSER"),
            ("post", {}, "HTTP/1.1 404 Not Found", "[Error 565]"),
            ("no-question", {}, "HTTP/1.1 404 Not Found", "[Error 565]"),
            ("no-protocol", {}, "HTTP/1.1 404 Not Found", "[Error 565]"),
            ("wrong-state", {}, "HTTP/1.1 200 OK", "state parameter"),
            ("silent", {"browser_timeout": "8"}, "closed", "[Error 560] Failed to read HTTP headers from browser"),
        ]
        for mode, extra, answer, text in cases:
            with self.subTest(mode=mode):
                answers = os.path.join(self.dir, "answers-" + mode)
                err, log, seen = self.run_logon(self.params("BROWSER", browser=self.browser(mode, answers), log="15", **extra))
                self.assertIsNotNone(err)
                self.assertIn(text, err)
                # The browser program ends by itself once the listener has answered or closed.
                for _ in range(100):
                    if os.path.exists(answers):
                        break
                    time.sleep(0.1)
                with open(answers) as f:
                    self.assertEqual(answer, f.read().strip())
                self.assertFalse(any(e["path"].endswith("/token") for e in seen))

    def test_browser_failures(self):
        cases = [
            ({"browser": CURL, "browser_timeout": "0"}, "[Error 559] Failed to accept HTTP request from browser"),
            ({"browser": "/nonexistent/vellamar-browser PLACEHOLDER"}, "[Error 564] Cannot start browser command /nonexistent/vellamar-browser http"),
            ({"browser": ""}, "[Error 555] Browser Authentication Mechanism requires browser to be specified for linux"),
            ({"browser": CURL, "oidc_metadata": self.provider.url("authorize-error")}, "[Error 565]"),
            ({"browser": CURL, "password": "x"}, "[Error 553] Do not specify password with logmech BROWSER"),
        ]
        for extra, text in cases:
            with self.subTest(extra=extra):
                err, _, _ = self.run_logon(self.params("BROWSER", **extra))
                self.assertIsNotNone(err)
                self.assertIn(text, err)


if __name__ == "__main__":
    unittest.main()
