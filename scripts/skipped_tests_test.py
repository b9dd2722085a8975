#!/usr/bin/env python3
"""Checks scripts/skipped-tests against a JUnit file as ctest writes it."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "skipped-tests")


def case(name, out, skipped=True, failed=False):
    mark = '<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>' if skipped else ""
    if failed:
        mark = '<failure message="Failed"/>'
    status = "notrun" if skipped else ("fail" if failed else "run")
    return (f'<testcase name="{name}" classname="{name}" time="0.01" status="{status}">'
            f"{mark}<system-out>{out}</system-out></testcase>")


def gtestSkip(name, reason_lines):
    body = "".join(line + "\n" for line in reason_lines)
    return (f"[ RUN      ] {name}\n/src/x_test.cpp:12: Skipped\n{body}"
            f"[  SKIPPED ] {name} (0 ms)\n")


class SkippedTestsTest(unittest.TestCase):
    def run_on(self, xml):
        with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
            f.write(xml)
        try:
            return subprocess.run([sys.executable, SCRIPT, f.name], capture_output=True,
                                  text=True, check=False)
        finally:
            os.unlink(f.name)

    def test_one_line_per_reason_with_counts_and_suites(self):
        root = "needs root to make a throwaway account for sshd"
        cases = [
            case("SSHTest.Exec", gtestSkip("SSHTest.Exec", [root])),
            case("SSHTest.Upload", gtestSkip("SSHTest.Upload", [root])),
            case("RegistryTest.Visitor", gtestSkip("RegistryTest.Visitor", [root])),
            case("PortTest.Fixed", gtestSkip("PortTest.Fixed", ["127.0.0.1:8215 is in use &amp; busy"])),
            case("Bare.NoReason", gtestSkip("Bare.NoReason", [""])),
            case("Multi.Lines", gtestSkip("Multi.Lines", ["first line", "second line"])),
            case("Ok.Passes", "[ RUN      ] Ok.Passes\n[       OK ] Ok.Passes\n", skipped=False),
            case("Bad.Fails", "x_test.cpp:3: Failure\n", skipped=False, failed=True),
        ]
        r = self.run_on('<?xml version="1.0"?><testsuite tests="8">' + "".join(cases) +
                        "</testsuite>")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            f"skipped: 3 tests (SSHTest, RegistryTest): {root}",
            "skipped: 1 test (PortTest): 127.0.0.1:8215 is in use & busy",
            "skipped: 1 test (Bare): no reason given",
            "skipped: 1 test (Multi): first line",
        ])

    def test_nothing_skipped_prints_nothing_and_a_bad_file_says_so(self):
        r = self.run_on('<testsuite tests="1">' + case("Ok.A", "", skipped=False) + "</testsuite>")
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        r = self.run_on("<testsuite><testcase")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertIn("skipped tests unknown", r.stderr)


if __name__ == "__main__":
    unittest.main()
