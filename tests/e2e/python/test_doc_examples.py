"""The examples of docs/c-interface.md, one per host (Python ctypes, Node koffi, R .C), run against
the emulator and print exactly what the reference says they print."""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import vellamar_host as host

SOURCE = os.environ.get("VELLAMAR_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
EXAMPLES = os.path.join(SOURCE, "docs", "examples")


def promised_output():
    """The fenced block under the reference's heading "What the examples print"."""
    with open(os.path.join(SOURCE, "docs", "c-interface.md"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^#+ What the examples print\n.*?```text\n(.*?)```", text, re.S | re.M)
    if not m:
        raise AssertionError("docs/c-interface.md has no output block for the examples")
    return m.group(1)


@unittest.skipUnless(os.environ.get("VELLAMAR_GATEWAY"), "needs the emulator program")
class DocumentedExamples(unittest.TestCase):
    def setUp(self):
        # A fresh emulator for each example: each creates its table.
        self.gateway = host.GatewayProcess("--address", "127.0.0.1")
        self.addCleanup(self.gateway.stop)

    def run_example(self, *command, env=None):
        connect = {"host": "127.0.0.1", "dbs_port": str(self.gateway.port), "logmech": "VX2", "user": "guest",
                   "password": "please", "cop": "false", "sslmode": "DISABLE"}
        env = dict(os.environ, **(env or {}), VELLAMAR_CONNECT=json.dumps(connect))
        done = subprocess.run(command, cwd=EXAMPLES, env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertEqual(promised_output(), done.stdout)

    def test_python(self):
        self.run_example(sys.executable, "example.py")

    @unittest.skipUnless(shutil.which("node"), "needs node")
    def test_node(self):
        modules = os.path.join(SOURCE, "tests", "e2e", "node", "node_modules")
        self.run_example("node", "example.js", env={"NODE_PATH": modules})

    @unittest.skipUnless(shutil.which("Rscript"), "needs Rscript")
    def test_r(self):
        self.run_example("Rscript", "--vanilla", "example.R")


if __name__ == "__main__":
    unittest.main()
