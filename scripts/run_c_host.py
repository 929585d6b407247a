"""Runs the C host (tests/c_host) against emulator programs on loopback ports of their choosing:
run_c_host.py <emulator program> <host command...>. The host may be a program of another processor
started through an emulator such as qemu-aarch64; the gateway emulator is this machine's own. Exits
with the host's status, or 1 when the TLS emulator saw nothing of it."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "python"))
import vellamar_host as host  # noqa: E402


def main():
    os.environ["VELLAMAR_GATEWAY"] = sys.argv[1]
    command = sys.argv[2:]
    # RushFill needs the statement information the emulator gives with --sip; a keytab, even a
    # missing one, makes it offer KRB5.
    gateways = []
    try:
        for args in (("--sip",), ("--sip", "--tls"), ("--krb5-keytab", "/nonexistent/c_host.keytab")):
            gateways.append(host.GatewayProcess("--address", "127.0.0.1", *args))
        plain, tls, kerberos = gateways
        status = subprocess.run([*command, str(plain.port), str(tls.port), str(kerberos.port)], timeout=900).returncode
        if int(tls.stats()["received"]) == 0:
            print("FAILED  the TLS emulator received nothing")
            status = status or 1
        return status
    finally:
        for g in gateways:
            g.stop()


if __name__ == "__main__":
    sys.exit(main())
