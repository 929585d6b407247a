"""Identity-provider logons through ctypes against a provider that answers with hostile documents
(testing/oidc/oidc_provider.py's hostile scenarios): an authorization endpoint that would become an
option of the browser command or a local file, a token response cut short inside the token,
device-code instructions carrying terminal control characters, and control characters in every
text the provider sends, which reach the log and the error texts escaped."""
import os
import shutil
import sys
import tempfile
import unittest

import oidc_host as idp

RECORDER = "import json, sys; open(sys.argv[1], 'a').write(json.dumps(sys.argv[2:]) + '\\n')"


@unittest.skipUnless(os.environ.get("VELLAMAR_GATEWAY") and shutil.which("openssl"),
                     "needs the emulator program and the openssl command")
class HostileProvider(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vellamar-idp-hostile-")
        cls.keys = idp.make_keys(cls.dir)
        cls.provider = idp.Provider(cls.dir, cls.keys)
        cls.gateway = idp.Gateway(cls.provider, url=cls.provider.url("ok"))
        cls.recorder = os.path.join(cls.dir, "browser.py")
        with open(cls.recorder, "w") as f:
            f.write(RECORDER)

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.provider.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def params(self, logmech, scenario, **extra):
        p = {"host": "127.0.0.1", "dbs_port": str(self.gateway.port), "sslmode": "DISABLE", "cop": "false",
             "logon_timeout": "30", "logmech": logmech, "oidc_metadata": self.provider.url(scenario)}
        p.update(extra)
        return p

    def test_the_browser_is_never_handed_an_endpoint_that_is_not_a_web_url(self):
        unpreload = "env -u LD_PRELOAD " if os.environ.get("LD_PRELOAD") else ""
        for scenario, endpoint in (("authorize-option", "--proxy=http://127.0.0.1:9"), ("authorize-file", "file:///etc/passwd")):
            with self.subTest(scenario):
                started = os.path.join(self.dir, scenario + ".argv")
                browser = "%s%s %s %s PLACEHOLDER" % (unpreload, sys.executable, self.recorder, started)
                err, _ = idp.logon(self.params("BROWSER", scenario, browser=browser, browser_timeout="5"))
                self.assertIsNotNone(err)
                self.assertIn("The authorization endpoint %s from Identity Provider is not an http or https URL" % endpoint, err)
                self.assertFalse(os.path.exists(started))

    def test_a_token_response_cut_short_shows_no_part_of_the_token(self):
        err, log = idp.logon(self.params("SECRET", "token-truncated", logdata=idp.CLIENT_SECRET, log="15"))
        self.assertIsNotNone(err)
        self.assertIn("Failed to parse token JSON from Identity Provider", err)
        self.assertIn("parse error at line 1", err)
        for shown in (err, log):
            self.assertNotIn("cut-short", shown)
            self.assertNotIn("SECRET-part", shown)

    def test_device_instructions_carry_no_terminal_control_characters(self):
        path = os.path.join(self.dir, "instructions.txt")
        err, _ = idp.logon(self.params("CODE", "device-escape", code_append_file=path))
        # The provider knows no such device code: the first poll ends the logon.
        self.assertIsNotNone(err)
        with open(path, "rb") as f:
            text = f.read()
        self.assertEqual([], [c for c in text if (c < 0x20 and c != 0x0a) or c == 0x7f])
        lines = text.decode().split("\n")
        self.assertEqual("   https://idp/activate%1B]0;owned%07%0D%0Afake?user_code=WDJB%1B%5B2J-MJHT", lines[3][23:])
        self.assertEqual("   WDJB%1B[2J-MJHT", lines[5][23:])

    def test_provider_texts_reach_the_log_and_the_errors_with_their_controls_escaped(self):
        # The provider's ESC [31m BEL CR LF FORGED U+009B 2J, as every log line and error text shows it.
        shown = "%1B[31m%07%0D%0AFORGED%C2%9B2J"
        reason = "%1B[31m%07FORGED%C2%9B2J"
        browser = {"browser": "true PLACEHOLDER", "browser_timeout": "5"}
        secret = {"logdata": idp.CLIENT_SECRET}
        cases = [
            # (logmech, scenario, parameters, texts of the error, texts of the log)
            ("CODE", "hostile-endpoints", {},
             ["Failed to obtain Device Authorization Response from Identity Provider", "/device" + shown],
             ["idp.M_sAuthURL=", "idp.M_sTokenURL=", "/token" + shown, "%0D%0A"]),
            ("SECRET", "hostile-endpoints", secret, ["[Error 567]", "HTTP request failed for", "/token" + shown],
             ["idp.M_sTokenURL=", "/token" + shown]),
            ("BEARER", "hostile-endpoints", {"jws_private_key": self.keys["client_pem"]}, ["[Error 567]", "/token" + shown],
             ["sAudience=", "sPayload="]),
            ("BROWSER", "hostile-endpoints", browser,
             ["The authorization endpoint", "/authorize" + shown, "is not an http or https URL"], ["/authorize" + shown]),
            ("CODE", "hostile-device", {}, ["[Error 558] Received error response code 400 " + shown],
             ["dar.M_sUserCode=" + shown, "dar.M_sVerificationURL=https://idp/activate" + shown,
              "dar.M_sCompleteURL=https://idp/activate?c=" + shown, "sRespMessage=" + reason,
              "M_sError=" + shown, "M_sErrorDesc=" + shown]),
            ("SECRET", "hostile-refusal", secret, ["[Error 567]", "Received error response code 400 " + shown],
             ["M_sErrorDesc=" + shown]),
            ("ROPC", "hostile-error", {"user": idp.USER, "password": idp.PASSWORD},
             ["Received error response code 401 " + shown], ["M_sError=" + shown]),
            ("SECRET", "hostile-reason", secret, ["Received error response code 503 " + reason], []),
        ]
        for logmech, scenario, extra, in_error, in_log in cases:
            with self.subTest(logmech=logmech, scenario=scenario):
                instructions = os.path.join(self.dir, "hostile-%s-%s.txt" % (logmech, scenario))
                if logmech == "CODE":
                    extra = dict(extra, code_append_file=instructions)
                err, log = idp.logon(self.params(logmech, scenario, log="15", **extra))
                self.assertIsNotNone(err)
                for text in in_error:
                    self.assertIn(text, err)
                for text in in_log:
                    self.assertIn(text, log)
                for where, text in (("error", err), ("log", log)):
                    self.assertEqual([], [c for c in "\x1b\x07\r\x9b" if c in text], where)
                    self.assertNotIn("\nFORGED", text, where)
                    self.assertNotIn("\ufffd", text, where)
                if logmech == "CODE" and scenario == "hostile-device":
                    with open(instructions, "rb") as f:
                        lines = f.read().decode().split("\n")
                    self.assertEqual("   https://idp/activate?c=" + shown, lines[3][23:])
                    self.assertEqual("   " + shown, lines[5][23:])



if __name__ == "__main__":
    unittest.main()
