#!/usr/bin/env python3
"""Tests of check_layers.py on small trees written to a temporary directory.

Each tree is a repository in miniature: CMakeLists.txt files with
tessera_library() calls and a few sources. Run by ctest ("layers_checker").
"""
import os
import tempfile
import textwrap
import unittest

import check_layers

# A clean layering: kit at the bottom, a library root "lib" with two
# packages, base below top, and a top package with a test that uses a test
# dependency.
CLEAN = {
    "CMakeLists.txt": "add_subdirectory(kit)\nadd_subdirectory(lib)\n",
    "kit/CMakeLists.txt": "tessera_library(kit DEPS fmt::fmt)\n",
    "kit/chan.h": "#pragma once\n#include <vector>\n",
    "kit/chan.cc": '#include "kit/chan.h"\n',
    "lib/CMakeLists.txt": textwrap.dedent("""\
        # Headers below lib/ are included as "base/..." and "top/...".
        set(TESSERA_INCLUDE_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
        add_subdirectory(base)
        add_subdirectory(top)
        """),
    "lib/base/CMakeLists.txt": "tessera_library(lib_base DEPS kit)\n",
    "lib/base/base.h": '#pragma once\n#include "kit/chan.h"\n',
    "lib/base/base.cc": '#include "base/base.h"\n',
    "lib/top/CMakeLists.txt": textwrap.dedent("""\
        tessera_library(lib_top
          DEPS lib_base   # what it uses
          TEST_DEPS lib_probe
          OWN_TARGETS probe)
        add_subdirectory(probe)
        """),
    "lib/top/top.h": '#pragma once\n#include "base/base.h"\n',
    "lib/top/top.cc": '#include "top/top.h"\n#include "kit/chan.h"\n#include <string>\n#include "gen/none.pb.h"\n',
    "lib/top/top_test.cc": '#include "top/top.h"\n#include "top/probe/probe.h"\n',
    "lib/top/probe/CMakeLists.txt": "tessera_library(lib_probe DEPS kit)\n",
    "lib/top/probe/probe.h": '#pragma once\n#include "kit/chan.h"\n',
}


class CheckLayersTest(unittest.TestCase):
    def tree(self, changes):
        """Writes CLEAN with `changes` applied (None deletes a file) and
        returns the faults the checker finds in it."""
        files = dict(CLEAN)
        files.update(changes)
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                if text is None:
                    continue
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as fh:
                    fh.write(text)
            errors, _ = check_layers.check(root)
        return errors

    def test_clean_tree_passes(self):
        self.assertEqual(self.tree({}), [])

    def test_planted_cycle_fails(self):
        # base now depends on top, which depends on base.
        errors = self.tree({"lib/base/CMakeLists.txt": "tessera_library(lib_base DEPS kit lib_top)\n"})
        cycles = [e for e in errors if "cycle" in e]
        self.assertEqual(len(cycles), 1, errors)
        self.assertIn("lib_base -> lib_top -> lib_base", cycles[0])

    def test_longer_cycle_is_named_in_order(self):
        errors = self.tree({"kit/CMakeLists.txt": "tessera_library(kit DEPS lib_top)\n"})
        self.assertTrue(any("kit -> lib_top -> lib_base -> kit" in e for e in errors), errors)

    def test_include_outside_declared_deps(self):
        cases = [
            # An upward include: base reaches top, not among its deps.
            ("lib/base/base.cc", '#include "base/base.h"\n#include "top/top.h"\n', "lib_top"),
            # A header that reaches a sibling the package does not declare.
            ("lib/top/top.h", '#pragma once\n#include "top/probe/probe.h"\n', "lib_probe"),
        ]
        for path, text, target in cases:
            with self.subTest(path=path):
                errors = self.tree({path: text})
                self.assertEqual(len(errors), 1, errors)
                self.assertIn(f"{path}:2", errors[0])
                self.assertIn(f"includes headers of {target}", errors[0])
                self.assertIn("CMakeLists.txt", errors[0])

    def test_transitive_dependency_is_allowed(self):
        # top declares only base; base uses kit: top may include kit.
        self.assertEqual(self.tree({"lib/top/top.cc": '#include "kit/chan.h"\n'}), [])

    def test_test_files_may_use_test_deps_only(self):
        # The library itself may not include what only its tests declare.
        errors = self.tree({"lib/top/top.cc": '#include "top/probe/probe.h"\n'})
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("lib/top/top.cc:1", errors[0])
        # Another package's test may not either.
        errors = self.tree({"lib/base/base_test.cc": '#include "top/probe/probe.h"\n'})
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("lib/base/base_test.cc:1", errors[0])

    def test_testsupport_is_open_to_every_test(self):
        files = {
            "testsupport/CMakeLists.txt": "tessera_library(testsupport DEPS kit)\n",
            "testsupport/fake.h": '#pragma once\n#include "kit/chan.h"\n',
            "lib/base/base_test.cc": '#include "testsupport/fake.h"\n',
        }
        self.assertEqual(self.tree(files), [])
        errors = self.tree(dict(files, **{"lib/base/base.cc": '#include "testsupport/fake.h"\n'}))
        self.assertEqual(len(errors), 1, errors)

    def test_include_relative_to_the_file_fails(self):
        errors = self.tree({"lib/base/base.cc": '#include "base.h"\n'})
        self.assertEqual(len(errors), 1, errors)
        self.assertIn('write it from an include root: "base/base.h"', errors[0])

    def test_repository_header_in_angle_brackets_fails(self):
        errors = self.tree({"lib/top/top.cc": '#include <top/top.h>\n#include <vector>\n'})
        self.assertEqual(len(errors), 1, errors)
        self.assertIn('include it as "top/top.h"', errors[0])

    def test_internal_headers_stay_inside_their_package(self):
        files = {
            "kit/internal/detail.h": "#pragma once\n",
            "kit/chan.cc": '#include "kit/chan.h"\n#include "kit/internal/detail.h"\n',
        }
        self.assertEqual(self.tree(files), [])
        errors = self.tree(dict(files, **{"lib/base/base.cc": '#include "kit/internal/detail.h"\n'}))
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("internal to kit/", errors[0])

    def test_subpackage_not_left_out_belongs_to_two_targets(self):
        errors = self.tree({"lib/top/CMakeLists.txt": "tessera_library(lib_top DEPS lib_base TEST_DEPS lib_probe)\n"
                                                      "add_subdirectory(probe)\n"})
        self.assertTrue(any("lib/top/probe/ (1 files) belongs to targets lib_probe, lib_top" in e for e in errors), errors)

    def test_source_built_by_no_target(self):
        # A new package directory nobody declared: its sources would silently
        # stay out of every library.
        errors = self.tree({"lib/extra/extra.cc": '#include "top/top.h"\n'})
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("lib/extra/extra.cc is built by no target", errors[0])
        # Program entry points and programs with their own CMakeLists.txt are
        # not libraries: they may include anything, written from a root.
        programs = {"lib/agent_main.cc": '#include "top/top.h"\n',
                    "tools/CMakeLists.txt": "add_executable(tool tool.cc)\n",
                    "tools/tool.h": "#pragma once\n",
                    "tools/tool.cc": '#include "kit/chan.h"\n#include "tools/tool.h"\n'}
        self.assertEqual(self.tree(programs), [])
        errors = self.tree(dict(programs, **{"tools/tool.cc": '#include "tool.h"\n'}))
        self.assertEqual(len(errors), 1, errors)
        self.assertIn('write it from an include root: "tools/tool.h"', errors[0])

    def test_dir_argument_places_the_target(self):
        # A target declared from its parent's CMakeLists.txt with DIR.
        files = {
            "lib/top/probe/CMakeLists.txt": None,
            "lib/top/CMakeLists.txt": "tessera_library(lib_top DEPS lib_base TEST_DEPS lib_probe OWN_TARGETS probe)\n"
                                      "tessera_library(lib_probe DIR ${CMAKE_CURRENT_SOURCE_DIR}/probe DEPS kit)\n",
            "lib/top/probe/probe.cc": '#include "top/probe/probe.h"\n',
        }
        self.assertEqual(self.tree(files), [])
        errors = self.tree(dict(files, **{"lib/top/probe/probe.h": '#include "base/base.h"\n'}))
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0].startswith("lib_probe includes headers of lib_base"), errors)


if __name__ == "__main__":
    unittest.main()
