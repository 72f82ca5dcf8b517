#!/usr/bin/env python3
"""scripts/reruns against ctest logs: which tests it lists as passing only on a later run, and when it
fails the run. The labels come from a small ctest folder of its own."""
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

RERUNS = sys.argv.pop(1) if len(sys.argv) > 1 else str(Path(__file__).parents[2] / "scripts" / "reruns")

# Tests of a ctest folder with the labels the script reads (ctest --show-only=json-v1).
CTEST_FILE = textwrap.dedent("""\
    add_test(fam.Suite.Crashes /bin/true)
    set_tests_properties(fam.Suite.Crashes PROPERTIES LABELS unit)
    add_test(fam.Suite.Fails /bin/true)
    set_tests_properties(fam.Suite.Fails PROPERTIES LABELS integration)
    add_test(fam.Suite.TimesOut /bin/true)
    set_tests_properties(fam.Suite.TimesOut PROPERTIES LABELS e2e)
    add_test(fam.Suite.Aborts /bin/true)
    set_tests_properties(fam.Suite.Aborts PROPERTIES LABELS unit)
    """)


def line(name, outcome, seconds="0.57"):
    return f"  3/9 Test  #3: {name} ......................{outcome}   {seconds} sec\n"


class Reruns(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.build = Path(self.dir.name) / "build"
        self.build.mkdir()
        (self.build / "CTestTestfile.cmake").write_text(CTEST_FILE)

    def tearDown(self):
        self.dir.cleanup()

    def run_on(self, lines):
        log = Path(self.dir.name) / "log"
        log.write_text("".join(lines))
        r = subprocess.run([sys.executable, RERUNS, str(log), str(self.build)], capture_output=True, text=True)
        listed = [l.strip().split(" ")[0] for l in r.stdout.splitlines() if l.startswith("  fam.")]
        return r.returncode, listed

    def test_every_first_outcome_that_is_not_a_pass(self):
        cases = [
            # (first outcome, test, listed, exit status)
            ("Subprocess killed***Exception:", "fam.Suite.Crashes", True, 1),
            ("Child aborted***Exception:", "fam.Suite.Aborts", True, 1),
            ("***Failed", "fam.Suite.Fails", True, 0),
            ("***Timeout", "fam.Suite.TimesOut", True, 0),
        ]
        for outcome, name, listed, status in cases:
            with self.subTest(outcome=outcome):
                code, names = self.run_on([line(name, outcome), line(name, "   Passed")])
                self.assertEqual(names, [name] if listed else [])
                self.assertEqual(code, status)

    def test_a_first_pass_or_a_second_failure_is_not_a_rerun(self):
        code, names = self.run_on([
            line("fam.Suite.Crashes", "   Passed"),
            line("fam.Suite.Aborts", "***Failed"),
            line("fam.Suite.Aborts", "***Failed"),
        ])
        self.assertEqual((code, names), (0, []))


if __name__ == "__main__":
    unittest.main()
