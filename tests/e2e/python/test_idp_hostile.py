"""Identity-provider logons through ctypes against a provider that answers with hostile documents
(testing/oidc/oidc_provider.py's hostile scenarios): an authorization endpoint that would become an
option of the browser command or a local file, a token response cut short inside the token, and
device-code instructions carrying terminal control characters."""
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


if __name__ == "__main__":
    unittest.main()
