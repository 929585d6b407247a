"""Kerberos logons from the C interface (by-value family) against the emulator and a real KDC:
KRB5 with and without the logon-data leg, no ticket, an unknown service principal, VXNEGO
negotiations that select KRB5, VX2 or LDAP or are rejected, and no token or password in the output of
log level 15.

The realm lives in a temporary folder with krb5kdc on a loopback port; its configuration names
only 127.0.0.1 and turns every DNS look-up off. The target of a logon to 127.0.0.1 is
VELLAMAR/localhost (the hosts file's reverse answer). Each logon runs in a child Python process so
that the library's log lines, which go to standard output, can be read back whole."""
import ctypes.util
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import vellamar_host as host

KDC = "/usr/sbin/krb5kdc"
KDB5_UTIL = "/usr/sbin/kdb5_util"
KADMIN_LOCAL = "/usr/sbin/kadmin.local"
KINIT = "/usr/bin/kinit"
REALM = "VELLAMAR.TEST"
USER, USER_PASSWORD = "alice", "alice-pw-1"
SERVICE = "VELLAMAR/localhost"
# The emulator's VX2 user table (testing/gateway/logon_server.hpp).
VX2_USER, VX2_PASSWORD = "guest", "please"
# The emulator's test directory user (testing/gateway/ldap_jwt_server.hpp).
LDAP_USER, LDAP_PASSWORD = "ldapuser", "ldap-pa$$word"
# The Kerberos V5 mechanism's object identifier as it opens every initial context token.
KRB5_TOKEN_PREFIX = bytes.fromhex("06092a864886f712010202")
# Status text of a negotiation that the gateway rejected.
NEGOTIATION_REJECTED = "Error while trying to access an unavailable mechanism."


def gssapi_library():
    for path in ("/usr/lib/x86_64-linux-gnu/libgssapi_krb5.so.2", "/usr/lib/aarch64-linux-gnu/libgssapi_krb5.so.2"):
        if os.path.exists(path):
            return path
    return ctypes.util.find_library("gssapi_krb5")


def missing_programs():
    return [p for p in (KDC, KDB5_UTIL, KADMIN_LOCAL, KINIT) if not os.access(p, os.X_OK)]


def free_loopback_port():
    for _ in range(20):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port")


class Realm:
    """A throwaway realm: configuration, database and keytab in a temporary folder, krb5kdc on a
    loopback port, stopped by its process id."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vellamar-kdc-")
        self.kdc = None
        try:
            self.start()
        except BaseException:
            self.stop()
            raise

    def start(self):
        self.port = free_loopback_port()
        self.keytab = os.path.join(self.dir, "service.keytab")
        d, port = self.dir, self.port
        with open(os.path.join(d, "krb5.conf"), "w") as f:
            f.write(f"""[libdefaults]
  default_realm = {REALM}
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
  udp_preference_limit = 1
  default_ccache_name = FILE:{d}/default.ccache
  default_keytab_name = FILE:{self.keytab}
[realms]
  {REALM} = {{
    kdc = 127.0.0.1:{port}
    admin_server = 127.0.0.1:{port}
  }}
""")
        with open(os.path.join(d, "kdc.conf"), "w") as f:
            f.write(f"""[kdcdefaults]
  kdc_listen = 127.0.0.1:{port}
  kdc_tcp_listen = 127.0.0.1:{port}
[realms]
  {REALM} = {{
    database_name = {d}/principal
    key_stash_file = {d}/stash
    acl_file = {d}/kadm5.acl
    kdc_listen = 127.0.0.1:{port}
    kdc_tcp_listen = 127.0.0.1:{port}
  }}
[logging]
  kdc = FILE:{d}/kdc.log
""")
        open(os.path.join(d, "kadm5.acl"), "w").close()
        self.env = {
            "KRB5_CONFIG": os.path.join(d, "krb5.conf"),
            "KRB5_KDC_PROFILE": os.path.join(d, "kdc.conf"),
            "KRB5_KTNAME": "FILE:" + self.keytab,
            "KRB5CCNAME": f"FILE:{d}/default.ccache",
            "KRB5RCACHETYPE": "none",
        }
        self.run([KDB5_UTIL, "create", "-s", "-r", REALM, "-P", "test-master-key"])
        self.kdc = subprocess.Popen([KDC, "-n", "-r", REALM, "-P", os.path.join(d, "kdc.pid")],
                                    env=self.environ(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while True:
            if self.kdc.poll() is not None:
                raise RuntimeError("krb5kdc exited at start")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("krb5kdc did not start listening")
                time.sleep(0.02)

    def environ(self, **extra):
        env = dict(os.environ)
        env.update(self.env)
        env.update(extra)
        return env

    def run(self, argv, stdin=""):
        out = subprocess.run(argv, input=stdin, capture_output=True, text=True, env=self.environ(), timeout=60)
        if out.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed: {out.stderr.strip()}")

    def kadmin(self, query):
        self.run([KADMIN_LOCAL, "-r", REALM, "-q", query])

    def add_user(self, name, password):
        self.kadmin(f"addprinc -pw {password} {name}")

    def add_service(self, name):
        self.kadmin(f"addprinc -randkey {name}")
        self.kadmin(f"ktadd -k {self.keytab} {name}")

    def ccache(self, name):
        return f"FILE:{self.dir}/{name}"

    def kinit(self, user, password, ccache):
        self.run([KINIT, "-c", ccache, user], password + "\n")

    def stop(self):
        if self.kdc is not None:
            self.kdc.terminate()
            try:
                self.kdc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.kdc.kill()
                self.kdc.wait()
            self.kdc = None
        shutil.rmtree(self.dir, ignore_errors=True)


def dumped_bytes(output):
    """The bytes of every hex dump in the output, each dump's lines joined."""
    dumps, current = [], bytearray()
    for line in output.splitlines():
        m = re.match(r"^[0-9a-f]{8}  ((?:[0-9a-f]{2} {1,2})*[0-9a-f]{2})", line)
        if m:
            current += bytes.fromhex(m.group(1).replace(" ", ""))
        elif current:
            dumps.append(bytes(current))
            current = bytearray()
    if current:
        dumps.append(bytes(current))
    return dumps


@unittest.skipUnless(os.environ.get("VELLAMAR_GATEWAY"), "needs the emulator program")
@unittest.skipIf(missing_programs(), f"Kerberos KDC programs are not installed: {missing_programs()}")
@unittest.skipUnless(gssapi_library(), "the Kerberos GSS-API library is not installed")
class Krb5Logons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gateways = {}
        cls.realm = Realm()
        try:
            cls.realm.add_user(USER, USER_PASSWORD)
            cls.realm.add_service(SERVICE)
        except Exception:
            cls.realm.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        for gw in cls.gateways.values():
            gw.stdin.close()
            try:
                gw.wait(timeout=10)
            except subprocess.TimeoutExpired:
                gw.kill()
                gw.wait()
            gw.stdout.close()
        cls.realm.stop()

    def gateway(self, *options):
        """A running emulator with the realm's keytab and these options, started once."""
        if options not in self.gateways:
            gw = subprocess.Popen([os.environ["VELLAMAR_GATEWAY"], "--port", "0", "--address", "127.0.0.1",
                                   "--krb5-keytab", self.realm.keytab, *options],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=self.realm.environ())
            self.gateways[options] = gw
            gw.port = int(gw.stdout.readline().strip())
        return self.gateways[options]

    def connects(self, gw):
        """The Connect messages the emulator has recorded, as dictionaries."""
        gw.stdin.write("logons\n")
        gw.stdin.flush()
        out = []
        for line in iter(gw.stdout.readline, ""):
            if line.strip() == "end":
                return out
            fields = re.match(r"connect user=(.*) mechanism=(\S*) protected=(\d) principal=(\S*) logondata=(.*?) attributes=.*$", line.rstrip("\n"))
            self.assertIsNotNone(fields, line)
            out.append(dict(zip(("user", "mechanism", "protected", "principal", "logondata"), fields.groups())))
        self.fail("the emulator ended")

    def ticket(self, name):
        """A fresh credential cache with the user's ticket: no service ticket from an earlier test."""
        ccache = self.realm.ccache(name)
        self.realm.kinit(USER, USER_PASSWORD, ccache)
        return ccache

    def logon(self, gw, ccache, **params):
        base = {"host": "127.0.0.1", "dbs_port": str(gw.port), "sslmode": "DISABLE", "cop": "false", "logon_timeout": "30"}
        base.update(params)
        env = self.realm.environ(KRB5CCNAME=ccache, VXGSS_KRB5_KRB5LIB=gssapi_library())
        return host.logon_in_child(base, env=env, timeout=90)

    def test_krb5_logon_with_and_without_the_logon_data_leg(self):
        for mode, logdata, expected in (("ask", f"{USER}@{REALM.lower()} profile=night", "profile=night"), ("skip", "", "")):
            with self.subTest(mode):
                gw = self.gateway("--krb5-logon-data", mode)
                before = len(self.connects(gw))
                err, _ = self.logon(gw, self.ticket(f"krb5-{mode}.ccache"), logmech="KRB5", logdata=logdata)
                self.assertIsNone(err)
                connect = self.connects(gw)[before:]
                self.assertEqual(len(connect), 1)
                self.assertEqual(connect[0]["mechanism"], "KRB5")
                self.assertEqual(connect[0]["protected"], "1")
                self.assertEqual(connect[0]["principal"], f"{USER}@{REALM}")
                self.assertEqual(connect[0]["logondata"].strip(), expected)
                # The mechanism generates the credentials: no user or password in the Connect.
                self.assertEqual(connect[0]["user"], "")

    def test_logon_data_for_a_gateway_that_does_not_ask_fails(self):
        gw = self.gateway("--krb5-logon-data", "skip")
        err, _ = self.logon(gw, self.ticket("no-ask.ccache"), logmech="KRB5", logdata=f"{USER}@{REALM.lower()} profile=night")
        self.assertIsNotNone(err)
        self.assertIn("Server does not have logdata capabilities.", err)

    def test_krb5_logon_without_a_ticket_fails(self):
        gw = self.gateway("--krb5-logon-data", "ask")
        err, _ = self.logon(gw, self.realm.ccache("no-ticket.ccache"), logmech="KRB5")
        self.assertIsNotNone(err)
        self.assertIn("Error while inquiring credential.", err)
        self.assertIn("gss_acquire_cred failed", err)

    def test_krb5_logon_to_an_unknown_service_principal_fails(self):
        gw = self.gateway("--krb5-logon-data", "ask")
        ccache = self.ticket("unknown-service.ccache")
        self.realm.kadmin(f"delprinc -force {SERVICE}")
        try:
            err, _ = self.logon(gw, ccache, logmech="KRB5")
        finally:
            self.realm.add_service(SERVICE)
        self.assertIsNotNone(err)
        # The library's minor code for a principal that the KDC does not know.
        self.assertIn("gss_init_sec_context failed", err)
        self.assertIn("Minor = 0x96c73a07", err)

    def test_vxnego_selects_kerberos(self):
        gw = self.gateway("--nego", "krb5")
        before = len(self.connects(gw))
        err, _ = self.logon(gw, self.ticket("nego-krb5.ccache"), logmech="VXNEGO", logdata=f"{USER} profile=night")
        self.assertIsNone(err)
        connect = self.connects(gw)[before:]
        self.assertEqual([(c["mechanism"], c["protected"], c["principal"], c["user"]) for c in connect],
                         [("VXNEGO/KRB5", "1", f"{USER}@{REALM}", "")])
        self.assertEqual(connect[0]["logondata"].strip(), "profile=night")

    def test_vxnego_selects_vx2_and_sends_the_password_in_the_connect(self):
        gw = self.gateway("--nego", "vx2")
        before = len(self.connects(gw))
        err, _ = self.logon(gw, self.ticket("nego-vx2.ccache"), logmech="VXNEGO", user=VX2_USER, password=VX2_PASSWORD)
        self.assertIsNone(err)
        connect = self.connects(gw)[before:]
        self.assertEqual([(c["mechanism"], c["protected"], c["user"]) for c in connect], [("VXNEGO/VX2", "1", VX2_USER)])

    def test_vxnego_selects_ldap(self):
        gw = self.gateway("--nego", "ldap")
        before = len(self.connects(gw))
        err, _ = self.logon(gw, self.ticket("nego-ldap.ccache"), logmech="VXNEGO", user=LDAP_USER, password=LDAP_PASSWORD)
        self.assertIsNone(err)
        connect = self.connects(gw)[before:]
        self.assertEqual([(c["mechanism"], c["protected"]) for c in connect], [("VXNEGO/LDAP", "1")])

    def test_rejected_negotiation_fails(self):
        gw = self.gateway("--nego", "reject")
        err, _ = self.logon(gw, self.ticket("nego-reject.ccache"), logmech="VXNEGO", logdata=f"{USER} profile=night")
        self.assertIsNotNone(err)
        self.assertIn(NEGOTIATION_REJECTED, err)
        self.assertEqual(self.connects(gw), [])

    def test_log_15_shows_no_token_and_no_password(self):
        cases = (
            ("KRB5", ("--krb5-logon-data", "ask"), {"logmech": "KRB5", "logdata": f"{USER}@{REALM.lower()} profile=night"}, []),
            ("VXNEGO/KRB5", ("--nego", "krb5"), {"logmech": "VXNEGO", "logdata": f"{USER} profile=night"}, []),
            ("VXNEGO/VX2", ("--nego", "vx2"), {"logmech": "VXNEGO", "user": VX2_USER, "password": VX2_PASSWORD}, [VX2_PASSWORD]),
            ("VXNEGO/LDAP", ("--nego", "ldap"), {"logmech": "VXNEGO", "user": LDAP_USER, "password": LDAP_PASSWORD}, [LDAP_PASSWORD]),
        )
        for name, options, params, secrets in cases:
            with self.subTest(name):
                gw = self.gateway(*options)
                err, out = self.logon(gw, self.ticket("log15.ccache"), log="15", **params)
                self.assertIsNone(err)
                self.assertIn("VELLGSS", out)  # the security layer did log
                self.assertIn("DUMP", out)     # and the messages were dumped
                for secret in secrets:
                    self.assertNotIn(secret, out)
                dumps = dumped_bytes(out)
                # The dumps are read: the Config response offers Kerberos by its identifier...
                self.assertTrue(any(KRB5_TOKEN_PREFIX[2:] in d for d in dumps))
                # ...but no Kerberos token is ever dumped.
                for dump in dumps:
                    self.assertNotIn(KRB5_TOKEN_PREFIX, dump)
                self.assertNotIn(KRB5_TOKEN_PREFIX.hex(), out.replace(" ", "").lower())


if __name__ == "__main__":
    unittest.main()
