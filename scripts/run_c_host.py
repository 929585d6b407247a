"""Runs the C host (tests/c_host) against emulator programs on loopback ports of their choosing:
run_c_host.py <emulator program> <host command...>. The host may be a program of another processor
started through an emulator such as qemu-aarch64; the gateway emulator is this machine's own. Exits
with the host's status, or 1 when the TLS emulator saw nothing of it."""
import subprocess
import sys


def start(program, *args):
    proc = subprocess.Popen([program, "--port", "0", "--address", "127.0.0.1", *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proc, proc.stdout.readline().strip()


def stats(proc):
    proc.stdin.write("stats\n")
    proc.stdin.flush()
    return dict(item.split("=") for item in proc.stdout.readline().split())


def main():
    program, host = sys.argv[1], sys.argv[2:]
    # RushFill needs the statement information the emulator gives with --sip; a keytab, even a
    # missing one, makes it offer KRB5.
    plain, plain_port = start(program, "--sip")
    tls, tls_port = start(program, "--sip", "--tls")
    kerberos, kerberos_port = start(program, "--krb5-keytab", "/nonexistent/c_host.keytab")
    try:
        status = subprocess.run([*host, plain_port, tls_port, kerberos_port], timeout=900).returncode
        if int(stats(tls)["received"]) == 0:
            print("FAILED  the TLS emulator received nothing")
            status = status or 1
        return status
    finally:
        for proc in (plain, tls, kerberos):
            proc.stdin.close()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    sys.exit(main())
