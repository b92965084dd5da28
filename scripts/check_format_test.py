#!/usr/bin/env python3
"""Tests of check_format.sh on small git repositories written to a temporary
directory with the repository's .clang-format. Run by ctest
("format_checker")."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check_format.sh")
STYLE = os.path.join(HERE, "..", ".clang-format")

FORMATTED = """\
#include "kit/chan.h"

namespace kit {

int Twice(int x) { return 2 * x; }

}  // namespace kit
"""


class CheckFormatTest(unittest.TestCase):
    def run_check(self, tracked, untracked=None):
        """Runs the check over a repository holding `tracked` (committed to
        the index) and `untracked` files; returns (exit status, output)."""
        with tempfile.TemporaryDirectory() as root:
            shutil.copy(STYLE, os.path.join(root, ".clang-format"))
            for path, text in dict(tracked, **(untracked or {})).items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as fh:
                    fh.write(text)
            subprocess.run(["git", "init", "-q", root], check=True)
            subprocess.run(["git", "-C", root, "add", "--", ".clang-format", *tracked], check=True)
            done = subprocess.run(["bash", SCRIPT, root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def test_formatted_tree_passes(self):
        status, out = self.run_check({"kit/twice.cc": FORMATTED, "kit/twice.h": "#pragma once\n\nint Twice(int x);\n"})
        self.assertEqual(status, 0, out)
        self.assertIn("2 files formatted", out)

    def test_misformatted_file_fails(self):
        cases = [
            ("indent", "namespace kit {\nint Twice(int x) {\n      return 2*x;\n}\n}  // namespace kit\n"),
            ("pointer", "#pragma once\n\nint *Find(int *begin, int *end);\n"),
            ("too long", "#pragma once\n\nint Sum(" + ", ".join(f"int a{i}" for i in range(20)) + ");\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                status, out = self.run_check({"kit/twice.cc": FORMATTED, "kit/bad.h": text})
                self.assertEqual(status, 1, out)
                self.assertIn("kit/bad.h", out)
                self.assertNotIn("kit/twice.cc", out)

    def test_only_tracked_sources_are_checked(self):
        messy = "int  Twice(int x){return 2*x;}\n"
        status, out = self.run_check({"kit/twice.cc": FORMATTED},
                                     {"build/gen.cc": messy, "kit/notes.txt": messy})
        self.assertEqual(status, 0, out)


if __name__ == "__main__":
    unittest.main()
