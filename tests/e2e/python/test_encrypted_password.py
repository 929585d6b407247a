"""Passwords and logon data given as encrypted-password references, from Python ctypes (by-value
family) against the emulator: logons with the CBC, CFB and OFB fixture pairs of
tests/data/encrypted_password (made with the openssl command and Python's hmac), failures of the
reference and of the files with their texts, and no secret in the output of log level 15."""
import os
import shutil
import tempfile
import unittest

import vellamar_host as host
from request_host import GatewayTestCase

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "encrypted_password")
LDAP_USER = "ldapuser"


def key_file(name):
    return os.path.abspath(os.path.join(DATA, f"{name}.key.properties"))


def password_file(name):
    return os.path.abspath(os.path.join(DATA, f"{name}.password.properties"))


def reference(name, key=None, password=None):
    return f"ENCRYPTED_PASSWORD(file:{key or key_file(name)},file:{password or password_file(name)})"


def properties(path):
    out = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                k, v = line.split("=", 1)
                out[k.strip()] = v.strip()
    return out


def secrets(name, plaintext):
    """Everything of a fixture pair that must never be shown, in the spellings a log could use."""
    values = [properties(key_file(name))[k] for k in ("key", "mackey")]
    values += [properties(password_file(name))[k] for k in ("password", "hash")]
    return [plaintext] + [v.lower() for v in values] + [v.upper() for v in values]


@unittest.skipUnless(os.environ.get("VELLAMAR_GATEWAY"), "needs the emulator program")
class EncryptedPasswords(GatewayTestCase):
    def params(self, **extra):
        p = {"host": "127.0.0.1", "cop": "false", "sslmode": "DISABLE", "dbs_port": str(self.gateway.port),
             "logon_timeout": "20", "user": "guest"}
        p.update(extra)
        return p

    def logon(self, **extra):
        err, handle = host.create_connection(self.lib, self.params(**extra), b"py-e2e")
        if err is None:
            self.assertIsNone(host.close_connection(self.lib, handle))
        return err

    def test_vx2_password_from_each_mode(self):
        for mode in ("cbc", "cfb", "ofb"):
            with self.subTest(mode=mode):
                self.assertIsNone(self.logon(password=reference(mode)))

    def test_ldap_logon_data_with_a_reference_inside(self):
        self.assertIsNone(self.logon(logmech="LDAP", user="", logdata=f"{LDAP_USER}@@{reference('ldap')}"))

    def test_the_decrypted_text_is_what_logs_on(self):
        # The LDAP user's password is not the VX2 user's: the database refuses it.
        err = self.logon(password=reference("ldap"))
        self.assertIn("The UserId, Password or Account is invalid.", err)
        self.assertNotIn("ldap-pa$$word", err)
        # A zero byte first gives an empty password.
        self.assertIn("[Error 544] VX2 logon mechanism requires username and password", self.logon(password=reference("nul_first")))

    def test_failures_give_their_texts(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        upper_hash = os.path.join(work, "upper.password.properties")
        with open(password_file("cbc")) as src, open(upper_hash, "w") as dst:
            for line in src:
                dst.write(line.replace(line.split("=", 1)[1], line.split("=", 1)[1].upper()) if line.startswith("hash") else line)
        other_match = os.path.join(work, "match.password.properties")
        with open(password_file("cfb"), newline="") as src, open(other_match, "w", newline="") as dst:
            dst.write(src.read().replace("vellamar-fixture-cfb", "someone-else"))
        cases = [
            (" " + reference("cbc"),
             "The password must consist solely of an encrypted password string, but it contains 1 leading character(s) and "
             "0 trailing character(s) outside the encrypted password string"),
            ("ENCRYPTED_PASSWORD(file:/a)", "The encrypted password string contains 1 resource name(s), but must contain 2 resource names"),
            ("ENCRYPTED_PASSWORD(file:/a,/b)",
             "The second argument of the encrypted password string (the encrypted password resource name) does not start with the "
             "required prefix file:"),
            (reference("cbc", key="/nonexistent/k"), "Unable to load properties file /nonexistent/k"),
            (reference("cfb", password=other_match),
             f"Password encryption key file {key_file('cfb')} match value vellamar-fixture-cfb differs from encrypted password file "
             f"{other_match} match value someone-else"),
            (reference("cbc", password=upper_hash),
             f"Hash mismatch indicates possible tampering with file {key_file('cbc')} and/or file {upper_hash}"),
            (reference("key20"), f"Unable to decrypt password file {password_file('key20')}"),
            (reference("empty_mackey"), f"Password encryption key file {key_file('empty_mackey')} is missing a mackey"),
        ]
        for password, text in cases:
            with self.subTest(text=text):
                err = self.logon(password=password)
                self.assertIsNotNone(err)
                self.assertIn("[Vellamar SQL Driver] " + text, err)
                for secret in secrets("cbc", "please") + secrets("key20", "please"):
                    self.assertNotIn(secret, err)

    def test_log_level_15_holds_no_secret(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        tampered = os.path.join(work, "tampered.password.properties")
        with open(password_file("ofb")) as src, open(tampered, "w") as dst:
            dst.write(src.read() + "hash=" + "0" * 64 + "\n")
        outcomes = []

        def run():
            outcomes.append(self.logon(log="15", password=reference("cbc")))
            outcomes.append(self.logon(log="15", logmech="LDAP", user="", logdata=f"{LDAP_USER}@@{reference('ldap')}"))
            outcomes.append(self.logon(log="15", password=reference("ofb", password=tampered)))

        out = host.capture_fd1(run, errors="replace")
        self.assertIsNone(outcomes[0])
        self.assertIsNone(outcomes[1])
        self.assertIn("Hash mismatch", outcomes[2])
        # The lines are there, without what they must not show.
        self.assertIn("DecryptPass: sPassKey_Transformation=AES/CBC/PKCS5Padding", out)
        self.assertIn("DecryptPass: sPassKey_Transformation=AES/OFB/PKCS5Padding", out)
        self.assertIn("> enter loadPropertiesFile sFileName=" + key_file("ldap"), out)
        for secret in secrets("cbc", "please") + secrets("ldap", "ldap-pa$$word") + secrets("ofb", "please"):
            self.assertNotIn(secret, out)


if __name__ == "__main__":
    unittest.main()
