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
# dependency. The ranks are declared in cmake/tessera.cmake, lowest first.
CLEAN = {
    "CMakeLists.txt": "add_subdirectory(kit)\nadd_subdirectory(lib)\n",
    "cmake/tessera.cmake": textwrap.dedent("""\
        set(TESSERA_INCLUDE_ROOT ${CMAKE_SOURCE_DIR})
        set(TESSERA_RANKS
          kit   # the runtime kit
          base  # what the packages share
          top   # the packages
          test)
        """),
    "kit/CMakeLists.txt": "tessera_library(kit RANK kit DEPS fmt::fmt)\n",
    "kit/chan.h": "#pragma once\n#include <vector>\n",
    "kit/chan.cc": '#include "kit/chan.h"\n',
    "lib/CMakeLists.txt": textwrap.dedent("""\
        # Headers below lib/ are included as "base/..." and "top/...".
        set(TESSERA_INCLUDE_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
        add_subdirectory(base)
        add_subdirectory(top)
        """),
    "lib/base/CMakeLists.txt": "tessera_library(lib_base RANK base DEPS kit)\n",
    "lib/base/base.h": '#pragma once\n#include "kit/chan.h"\n',
    "lib/base/base.cc": '#include "base/base.h"\n',
    "lib/top/CMakeLists.txt": textwrap.dedent("""\
        tessera_library(lib_top RANK top
          DEPS lib_base   # what it uses
          TEST_DEPS lib_probe
          OWN_TARGETS probe)
        add_subdirectory(probe)
        """),
    "lib/top/top.h": '#pragma once\n#include "base/base.h"\n',
    "lib/top/top.cc": '#include "top/top.h"\n#include "base/base.h"\n#include <string>\n#include "gen/none.pb.h"\n',
    "lib/top/top_test.cc": '#include "top/top.h"\n#include "top/probe/probe.h"\n',
    "lib/top/probe/CMakeLists.txt": "tessera_library(lib_probe RANK base DEPS kit)\n",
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
        errors = self.tree({"lib/base/CMakeLists.txt": "tessera_library(lib_base RANK base DEPS kit lib_top)\n"})
        cycles = [e for e in errors if "cycle" in e]
        self.assertEqual(len(cycles), 1, errors)
        self.assertIn("lib_base -> lib_top -> lib_base", cycles[0])

    def test_longer_cycle_is_named_in_order(self):
        errors = self.tree({"kit/CMakeLists.txt": "tessera_library(kit RANK kit DEPS lib_top)\n"})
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

    def test_transitive_include_fails(self):
        # top names only base; base uses kit: top may not include kit through
        # it, since base may drop kit without asking top.
        errors = self.tree({"lib/top/top.cc": '#include "top/top.h"\n#include "kit/chan.h"\n'})
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("lib_top includes headers of kit (lib/top/top.cc:2)", errors[0])
        self.assertIn("add kit to DEPS in lib/top/CMakeLists.txt", errors[0])
        # A test reaches its package's dependencies' dependencies no more
        # than the package does.
        errors = self.tree({"lib/top/top_test.cc": '#include "top/probe/probe.h"\n#include "base/base.h"\n'})
        self.assertEqual(errors, [])
        errors = self.tree({"lib/base/base_test.cc": '#include "base/base.h"\n#include "top/probe/probe.h"\n'})
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("add lib_probe to TEST_DEPS", errors[0])

    def test_rank_inversion_fails(self):
        cases = [
            # A package names a package of a higher rank.
            ({"lib/top/probe/CMakeLists.txt": "tessera_library(lib_probe RANK top DEPS kit)\n",
              "lib/base/CMakeLists.txt": "tessera_library(lib_base RANK base DEPS kit lib_probe)\n"},
             "lib_base (rank base) depends on lib_probe of the higher rank top"),
            # The bottom package declared above what uses it.
            ({"kit/CMakeLists.txt": "tessera_library(kit RANK top DEPS fmt::fmt)\n"},
             "lib_base (rank base) depends on kit of the higher rank top"),
        ]
        for files, want in cases:
            with self.subTest(want=want):
                errors = self.tree(files)
                self.assertTrue(errors and all("of the higher rank" in e for e in errors), errors)
                self.assertTrue(any(want in e for e in errors), errors)
        # A dependency of the same rank is allowed (the cycle check keeps it
        # one way).
        self.assertEqual(self.tree({"lib/base/CMakeLists.txt": "tessera_library(lib_base RANK base"
                                                               " DEPS kit lib_probe)\n"}), [])

    def test_every_target_declares_a_known_rank(self):
        cases = [
            ("tessera_library(lib_base DEPS kit)\n", "lib_base declares no rank"),
            ("tessera_library(lib_base RANK middle DEPS kit)\n", "lib_base declares the unknown rank middle"),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                errors = self.tree({"lib/base/CMakeLists.txt": text})
                self.assertEqual(len(errors), 1, errors)
                self.assertIn(want, errors[0])
                self.assertIn("kit, base, top, test", errors[0])

    def test_benchmark_and_test_code_in_a_library_say_so_by_name(self):
        bench = '#include <benchmark/benchmark.h>\n#include "base/base.h"\nBENCHMARK_MAIN();\n'
        fixture = '#pragma once\n#include <gtest/gtest.h>\n#include "top/probe/probe.h"\n'
        cases = [
            ("lib/base/base_bench.cc", bench, "is a benchmark program inside the library lib_base"),
            ("lib/base/bench_main.cc", bench, "is a benchmark program inside the library lib_base"),
            ("lib/base/base_bench_main.cc", bench, None),
            # A helper of the tests, found by its name or by what it includes.
            ("lib/top/testing.h", '#pragma once\n#include "top/top.h"\n', "lib/top/testing.h is test code"),
            ("lib/top/fixture.h", '#pragma once\n#include <gtest/gtest.h>\n', "lib/top/fixture.h is test code"),
            # Named as test code, it may use the test dependencies.
            ("lib/top/fixture_test_util.h", fixture, None),
            ("lib/top/testing_test_util.h", '#pragma once\n#include "top/probe/probe.h"\n', None),
        ]
        for path, text, want in cases:
            with self.subTest(path=path):
                errors = self.tree({path: text})
                if want is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertEqual(len(errors), 1, errors)
                    self.assertIn(want, errors[0])
        # Test-only targets hold nothing else: their files need no such names.
        files = {"testsupport/CMakeLists.txt": "tessera_library(testsupport RANK test DEPS kit)\n",
                 "testsupport/matchers.h": '#pragma once\n#include <gmock/gmock.h>\n'}
        self.assertEqual(self.tree(files), [])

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
            "testsupport/CMakeLists.txt": "tessera_library(testsupport RANK test DEPS kit)\n",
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
        errors = self.tree({"lib/top/CMakeLists.txt": "tessera_library(lib_top RANK top DEPS lib_base"
                                                      " TEST_DEPS lib_probe)\nadd_subdirectory(probe)\n"})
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

    def test_only_the_http_transport_uses_the_http_library(self):
        transport = {
            "CMakeLists.txt": CLEAN["CMakeLists.txt"] + "add_subdirectory(platform/http)\n",
            "platform/http/CMakeLists.txt": "tessera_library(platform_http RANK base DEPS kit)\n",
            "platform/http/transport.cc": "#include <curl/curl.h>\nvoid Do(CURL* c) { curl_easy_perform(c); }\n",
        }
        self.assertEqual(self.tree(transport), [])
        # A mention in a comment is no use.
        self.assertEqual(self.tree(dict(transport, **{"lib/top/top.cc": "// not curl_easy_perform here\n"})), [])
        for text in ["#include <curl/curl.h>\n", "void F(void* c) { curl_easy_setopt(c, 1, 0L); }\n",
                     "void F(void* c) { curl_easy_perform(c); }\n"]:
            with self.subTest(text=text):
                errors = self.tree(dict(transport, **{"lib/top/top.cc": text}))
                self.assertEqual(len(errors), 1, errors)
                self.assertIn("lib/top/top.cc uses the HTTP library directly", errors[0])

    def test_a_call_returning_an_error_is_not_tested_bare(self):
        header = ("#pragma once\n#include \"kit/chan.h\"\nnamespace kit { class Error; }\n"
                  "kit::Error Consume(int n);\nconst kit::Error& Err();\nbool Ready(int n);\n"
                  "// Another type's function of the same name is not known to be an error's.\n"
                  "kit::Error Take(int n);\nint Take(long n);\n")
        base = {"lib/base/base.h": header}
        self.assertEqual(self.tree(base), [])
        cases = [
            ("if (Consume(1)) return;", "Consume"),
            ("if (!q->Consume(1)) return;", "Consume"),
            ("while (a.b.Consume(2)) {}", "Consume"),
            ("if (n > 0 && Consume(n)) return;", "Consume"),
            ("if (Consume(n) || n > 0) return;", "Consume"),
            ("if (Err()) return;", "Err"),
            ("return Consume(n) ? 1 : 0;", "Consume"),
            ("bool ok = !Consume(n);", "Consume"),
            # Bound, tested by ok(), compared, or a call of another name.
            ("if (kit::Error err = Consume(1)) return;", None),
            ("if (!Consume(1).ok()) return;", None),
            ("if (Consume(1) == Err()) return;", None),
            ("if (Ready(1) && Take(2)) return;", None),
            ("// if (Consume(1)) return;", None),
            ('const char* s = "if (Consume(1))";', None),
        ]
        for body, name in cases:
            with self.subTest(body=body):
                errors = self.tree(dict(base, **{"lib/base/base.cc": '#include "base/base.h"\nvoid F(int n) {\n'
                                                                     f"  {body}\n}}\n"}))
                if name is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertEqual(len(errors), 1, errors)
                    self.assertIn(f"lib/base/base.cc:3: {name}() returns kit::Error", errors[0])
        # Inside kit/ a plain Error is kit::Error.
        errors = self.tree({"kit/chan.cc": '#include "kit/chan.h"\nError Close();\nvoid F() {\n'
                                           "  if (Close()) return;\n}\n"})
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("kit/chan.cc:4: Close() returns kit::Error", errors[0])

    def test_only_the_platform_reaches_the_operating_system(self):
        seam = {
            "CMakeLists.txt": CLEAN["CMakeLists.txt"] + "add_subdirectory(platform)\n",
            "platform/CMakeLists.txt": "tessera_library(platform RANK base DEPS kit)\n",
            "platform/env.cc": "#include <fcntl.h>\nconst char* G(const char* n) { return std::getenv(n); }\n"
                               "int O(const char* p) { return ::open(p, O_RDONLY); }\n"
                               "const char* T(int e) { return std::strerror(e); }\n",
            "brisa/CMakeLists.txt": "tessera_library(brisa RANK kit)\n",
            "brisa/internal/envs/envs.cc": 'bool On() { return std::getenv("BRISA_USE_OPTDEC") != nullptr; }\n',
        }
        self.assertEqual(self.tree(seam), [])
        # Comments, the osenv calls and other libraries' look-alikes are no use of the system calls.
        fine = ("// std::getenv(\"HOME\") and ::open(p) are osenv's\n/* strerror(errno) */\n"
                'auto v = env.Getenv("HOME");\nauto t = gai_strerror(rc) + zip_error_strerror(&z);\n'
                "file->open(p); File::open(p); cfg.getenv(n);\n")
        self.assertEqual(self.tree(dict(seam, **{"lib/top/top.cc": fine})), [])
        cases = [
            ('auto v = std::getenv("HOME");\n', 1, "reads an environment variable directly (std::getenv)"),
            ('auto v = getenv("HOME");\n', 1, "reads an environment variable directly (getenv)"),
            ('auto v = secure_getenv("HOME");\n', 1, "reads an environment variable directly (secure_getenv)"),
            ("/* the\n  stderr */\nint fd = ::open(p, O_RDONLY);\n", 3, "makes a raw file call directly (::open)"),
            ("int fd = ::openat(d, p, O_RDONLY);\n", 1, "makes a raw file call directly (::openat)"),
            ("auto n = ::pread(fd, b, 1, 0);\n", 1, "makes a raw file call directly (::pread)"),
            ("auto n = ::pwrite64 (fd, b, 1, 0);\n", 1, "makes a raw file call directly (::pwrite64)"),
            ('return kit::Errorf("{}", std::strerror(errno));\n', 1, "writes an errno text directly (std::strerror)"),
            ("return strerror_r(e, b, n);\n", 1, "writes an errno text directly (strerror_r)"),
        ]
        for text, line, want in cases:
            with self.subTest(text=text):
                errors = self.tree(dict(seam, **{"lib/top/top.cc": text}))
                self.assertEqual(len(errors), 1, errors)
                self.assertTrue(errors[0].startswith(f"lib/top/top.cc:{line} {want}: "), errors)
        # The codec's own switches are its process-wide settings; only its
        # variables are excepted, and only in the files named.
        errors = self.tree(dict(seam, **{"brisa/internal/envs/envs.cc": "int O() { return ::open(\"/x\", 0); }\n",
                                         "brisa/api.cc": 'auto v = std::getenv("BRISA_MODE");\n'}))
        self.assertEqual(len(errors), 2, errors)
        self.assertTrue(any(e.startswith("brisa/api.cc:1 reads an environment variable") for e in errors), errors)
        self.assertTrue(any(e.startswith("brisa/internal/envs/envs.cc:1 makes a raw file call") for e in errors),
                        errors)
        # Test code and benchmarks make the files and faults they test with
        # the real calls.
        calls = "int fd = ::open(p, O_WRONLY);\nauto e = std::strerror(errno);\nauto v = std::getenv(\"TZ\");\n"
        tests = {
            "lib/top/top_test.cc": calls,
            "lib/top/test_support.h": "#pragma once\n" + calls,
            "tests/CMakeLists.txt": "tessera_library(tests RANK test DEPS kit)\n",
            "tests/harness.cc": calls,
            "bench/CMakeLists.txt": "add_executable(reader_bench reader_bench.cc)\n",
            "bench/reader_bench.cc": calls,
        }
        self.assertEqual(self.tree(dict(seam, **tests)), [])

    def test_only_the_composition_roots_name_the_process_environment(self):
        roots = {
            "CMakeLists.txt": CLEAN["CMakeLists.txt"] + "add_subdirectory(platform/osenv)\n",
            "platform/osenv/CMakeLists.txt": "tessera_library(platform_osenv RANK base DEPS kit)\n",
            "platform/osenv/env.cc": "Env& Default() { static PosixEnv env; return env; }\n"
                                     "Env& Other() { return osenv::Default(); }\n",
        }
        for i, root in enumerate(sorted(check_layers.COMPOSITION_ROOTS)):
            roots[root] = "int Main() { osenv::Env& env = osenv::Default(); return Run(env); }\n"
            if not root.endswith("_main.cc"):
                roots[os.path.dirname(root) + "/CMakeLists.txt"] = f"tessera_library(root{i} RANK top DEPS kit)\n"
        self.assertEqual(self.tree(roots), [])
        # A mention in a comment, an environment passed in and other names
        # ending in Default are no use of it.
        fine = ("// osenv::Default() is named where the program is composed\n"
                "void F(osenv::Env& env) { env.Getenv(\"HOME\"); cfg.osenv::Default(); x->Default(); }\n"
                "auto d = common::Default(); auto e = myosenv::Default();\n")
        self.assertEqual(self.tree(dict(roots, **{"lib/top/top.cc": fine})), [])
        cases = [
            ("/* the\n  start */\nauto& env = osenv::Default();\n", "lib/top/top.cc", 3),
            ("kit::Error Load(osenv::Env& env = osenv::Default());\n", "lib/top/top.h", 1),
            ("struct O { osenv::Env* env = &osenv::Default(); };\n", "lib/top/top.h", 1),
            ("auto v = osenv :: Default ().Getenv(\"TZ\");\n", "lib/base/base.cc", 1),
            # A program that is no composition root takes its environment
            # from one.
            ("int main() { return Run(osenv::Default()); }\n", "lib/top/tool_main.cc", 1),
        ]
        for text, path, line in cases:
            with self.subTest(text=text):
                errors = self.tree(dict(roots, **{path: text}))
                self.assertEqual(len(errors), 1, errors)
                self.assertTrue(errors[0].startswith(f"{path}:{line} names the process's environment"), errors)
        # Test code and benchmarks make their environments as they like.
        use = "osenv::Env& env = osenv::Default();\n"
        tests = {
            "lib/top/top_test.cc": use,
            "lib/top/top_test_util.h": "#pragma once\n" + use,
            "tests/CMakeLists.txt": "tessera_library(tests RANK test DEPS kit)\n",
            "tests/harness.cc": use,
            "bench/CMakeLists.txt": "add_executable(reader_bench reader_bench.cc)\n",
            "bench/reader_bench.cc": use,
        }
        self.assertEqual(self.tree(dict(roots, **tests)), [])

    def test_no_file_but_a_composition_root_names_a_configuration_record(self):
        roots = {}
        for i, root in enumerate(sorted(check_layers.COMPOSITION_ROOTS)):
            roots[root] = "common::Config GlobalConfig;\nint Main() { return Run(GlobalConfig); }\n"
            if not root.endswith("_main.cc"):
                roots[os.path.dirname(root) + "/CMakeLists.txt"] = f"tessera_library(root{i} RANK top DEPS kit)\n"
        self.assertEqual(self.tree(roots), [])
        # A mention in a comment or a text, a record handed in and names that
        # merely contain the word are no use of one.
        fine = ("// the process-wide GlobalConfig is gone\n"
                "void F(const common::Config& cfg) { Log(\"GlobalConfig\"); G(cfg.GlobalConfigured); }\n")
        self.assertEqual(self.tree(dict(roots, **{"lib/top/top.cc": fine})), [])
        use = "int F() { return common::GlobalConfig.Http.Port; }\n"
        cases = [
            ("/* the\n  record */\n" + use, "lib/top/top.cc", 3),
            ("#pragma once\nextern Config GlobalConfig;\n", "lib/top/top.h", 2),
            ("int F() { return credentials::GlobalConfig.ExpiryWindow; }\n", "lib/base/base.cc", 1),
            # Test code and benchmarks are handed or make a record too.
            ("void SetUp() { common::InitGlobalConfig(); }\n", "lib/top/top_test.cc", 1),
            (use, "lib/top/top_test_util.h", 1),
            (use, "bench/reader_bench.cc", 1),
            (use, "lib/top/tool_main.cc", 1),
        ]
        bench = {"bench/CMakeLists.txt": "add_executable(reader_bench reader_bench.cc)\n"}
        for text, path, line in cases:
            with self.subTest(path=path, text=text):
                errors = self.tree(dict(roots, **bench, **{path: text}))
                self.assertEqual(len(errors), 1, errors)
                self.assertTrue(errors[0].startswith(f"{path}:{line} names a process-wide configuration record"),
                                errors)

    def test_no_file_names_a_process_wide_object_the_run_owns(self):
        # A mention in a comment or a text, the record's field of the same
        # name and an object handed in are no use of one.
        fine = ("// InitYamlProcessors and GlobalQcmMetadataCache are gone\n"
                "void F(const common::Config& cfg, processors::GlobalChain& chain) {\n"
                "  Log(\"YamlProcessors()\"); G(cfg.YamlProcessors, chain.Run(e), cfg->YamlProcessors);\n}\n"
                "BRISA_FIELD(YamlProcessors, R\"(config:\"processors\")\")\n"
                "void G(quillapi::Client& client) { client.transport().CloseIdleConnections();"
                " client.settings(); client.string_maps().Borrow(); Init(x); logger.Init(); }\n"
                "void H(MatchPool& pool) { FileInfoPool files = NewFileInfoPool(); GetMatch(&pool);"
                " GetFileInfo(opts.Pool); MatchCache cache(&input->match_pool()); }\n"
                "void K(quillapi::Client& c) { EndpointCandidates(c.settings().domains, e, s); x.Domains(); }\n"
                "bool L(const FileInfoOptions& o) { return o.Reported->First(path); }\n"
                "void M(const Shared& s) { auto a = model::NewAgentRuleContext(); G(s.agent_alarms, a);"
                " // AgentAlarmManager is gone\n}\n")
        self.assertEqual(self.tree({"lib/top/top.cc": fine}), [])
        cases = [
            ("auto c = data::GlobalQcmMetadataCache;\n", "lib/top/top.cc", 1, "the process-wide instance metadata"),
            ("/* the\n  cache */ void F() { data::InitQcmMetadataCache(section); }\n", "lib/top/top.cc", 2,
             "the process-wide instance metadata"),
            ("int F() { return processors::YamlProcessorsNum(); }\n", "lib/top/top.cc", 1,
             "the process-wide global processor chain"),
            ("void F() { if (processors::YamlProcessors ()) G(); }\n", "lib/top/top.cc", 1,
             "the process-wide global processor chain"),
            ("#pragma once\nnamespace processors {\nbool GlobalChainProtects();\n}\n", "lib/top/top.h", 3,
             "the process-wide global processor chain"),
            # Test code, benchmarks and the composition roots are no exception.
            ("void SetUp() { InitYamlProcessors({}, {}); }\n", "lib/top/top_test.cc", 1,
             "the process-wide global processor chain"),
            ("void F() { RunYamlProcessors(&e); }\n", "bench/reader_bench.cc", 1,
             "the process-wide global processor chain"),
            ("void F() { data::InitQcmMetadataCache(s); }\n", "tessera-lib/cmd/instance/run.cc", 1,
             "the process-wide instance metadata"),
            ("void F() { quillapi::Init(settings); }\n", "tessera-lib/cmd/instance/run.cc", 1,
             "the process-wide log-service client"),
            ("void F() { SharedClient().CloseIdleConnections(); }\n", "lib/top/top_test.cc", 1,
             "the process-wide log-service client"),
            ("void F() { if (Hook h = quillapi::SendServiceLoggingHook) h(); }\n", "lib/top/top.cc", 1,
             "the process-wide log-service client"),
            ("int F() { return CurrentSettings().heartbeat_max_req_size; }\n", "lib/top/top.cc", 1,
             "the process-wide log-service client"),
            ("void F() { auto m = poolv2::StringMapPool.Borrow(); }\n", "lib/top/top.cc", 1,
             "a process-wide request pool"),
            ("void F() { InterfaceMapPool.Put({}); }\n", "bench/reader_bench.cc", 1, "a process-wide request pool"),
            ("namespace {\nPool<MatchPtr>& MatchPool() { static auto* p = new Pool<MatchPtr>(); return *p; }\n}\n",
             "lib/top/top.cc", 2, "a process-wide pool of the log input"),
            ("void F() { FileInfoPtr fi = GetFileInfo(); }\n", "lib/top/top_test.cc", 1,
             "a process-wide pool of the log input"),
            ("auto s = quillapi::Domains().Suffixes;\n", "lib/top/top.cc", 1, "the process-wide endpoint domains"),
            ("void F() { Domains( ) = d; }\n", "lib/top/top_test.cc", 1, "the process-wide endpoint domains"),
            ("bool F(const std::string& p) { return FirstReportOfSkip(p); }\n", "lib/top/top.cc", 1,
             "the process-wide skip reports of the log input"),
            ("void F() { metric::AgentAlarmManager().Clear(); }\n", "lib/top/top_test.cc", 1,
             "the process-wide agent-level alarms"),
            ("void F() { model::AgentRuleContext()->AddAlarm(\"X\", \"y\"); }\n", "lib/top/top.cc", 1,
             "the process-wide agent-level alarms"),
            ("auto s = metric::AgentAccountStatus();\n", "tessera-lib/cmd/instance/run.cc", 1,
             "the process-wide agent-level alarms"),
        ]
        extra = {"bench/CMakeLists.txt": "add_executable(reader_bench reader_bench.cc)\n",
                 "tessera-lib/cmd/instance/CMakeLists.txt": "tessera_library(root RANK top DEPS kit)\n"}
        for text, path, line, what in cases:
            with self.subTest(path=path, text=text):
                errors = self.tree(dict(extra, **{path: text}))
                self.assertEqual(len(errors), 1, errors)
                self.assertTrue(errors[0].startswith(f"{path}:{line} names {what} "), errors)

    def test_no_file_names_a_monitoring_table_that_is_gone(self):
        # A mention in a comment or a text, a table handed in and names that
        # merely contain one are no use of one.
        fine = ("// GlobalStatusMetrics and InitCommonMetrics are gone\n"
                "void F(metric::StatusMetricsV2& status) { Log(\"GlobalMetricCtxMap\"); G(status);"
                " H(o.PendingConfigCountText, MyGlobalDroppedTargets); }\n")
        self.assertEqual(self.tree({"lib/top/top.cc": fine}), [])
        cases = [
            ("/* the\n  table */\nint F() { return metric::GlobalStatusMetrics.Accounts().size(); }\n",
             "lib/top/top.cc", 3, "GlobalStatusMetrics"),
            ("#pragma once\nMetricCtxMap& GlobalMetricCtxMap();\n", "lib/top/top.h", 2, "GlobalMetricCtxMap"),
            ("void Start() { metric::InitCommonMetrics({id, label, ip}); }\n", "lib/base/base.cc", 1,
             "InitCommonMetrics"),
            ("auto& c = CommonMetricsIdentity();\n", "lib/base/base.cc", 1, "CommonMetricsIdentity"),
            ("auto* t = &promscrape::GlobalTargetStatusMap();\n", "lib/top/top.cc", 1, "GlobalTargetStatusMap"),
            ("auto* d = &GlobalDroppedTargets();\n", "lib/top/top.cc", 1, "GlobalDroppedTargets"),
            # The composition roots, test code and benchmarks are no
            # exception.
            ("int main() { return PendingConfigCount().load(); }\n", "tessera-lib/tessera_main.cc", 1,
             "PendingConfigCount"),
            ("void SetUp() { metric::GlobalStatusMetrics.SetAccountStatus(\"a\"); }\n", "lib/top/top_test.cc", 1,
             "GlobalStatusMetrics"),
            ("void B() { GlobalMetricCtxMap().Set(\"k\", nullptr); }\n", "bench/reader_bench.cc", 1,
             "GlobalMetricCtxMap"),
        ]
        bench = {"bench/CMakeLists.txt": "add_executable(reader_bench reader_bench.cc)\n"}
        for text, path, line, name in cases:
            with self.subTest(path=path, text=text):
                errors = self.tree(dict(bench, **{path: text}))
                self.assertEqual(len(errors), 1, errors)
                self.assertTrue(errors[0].startswith(f"{path}:{line} names a process-wide monitoring table ({name}), which is gone"),
                                errors)

    def test_dir_argument_places_the_target(self):
        # A target declared from its parent's CMakeLists.txt with DIR.
        files = {
            "lib/top/probe/CMakeLists.txt": None,
            "lib/top/CMakeLists.txt": "tessera_library(lib_top RANK top DEPS lib_base TEST_DEPS lib_probe"
                                      " OWN_TARGETS probe)\n"
                                      "tessera_library(lib_probe RANK base DIR ${CMAKE_CURRENT_SOURCE_DIR}/probe"
                                      " DEPS kit)\n",
            "lib/top/probe/probe.cc": '#include "top/probe/probe.h"\n',
        }
        self.assertEqual(self.tree(files), [])
        errors = self.tree(dict(files, **{"lib/top/probe/probe.h": '#include "base/base.h"\n'}))
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0].startswith("lib_probe includes headers of lib_base"), errors)


if __name__ == "__main__":
    unittest.main()
