#!/usr/bin/env python3
"""Checks that the include graph follows the build's declared layering.

Every library of the repository is declared with
tessera_library(NAME RANK rank ...) in a CMakeLists.txt (cmake/tessera.cmake):
its sources are the files under its directory (DIR, by default the directory
of the CMakeLists.txt) except the subdirectories named in OWN_TARGETS or
EXCLUDE, which are packages with targets of their own. DEPS are the targets
it uses; TEST_DEPS what its tests use besides. RANK is its layer, one of the
names of set(TESSERA_RANKS ...) (cmake/tessera.cmake), lowest first.

The check maps every .h and .cc file to the target it belongs to and fails
when
  - a target's DEPS form a cycle (CMake accepts cycles among static
    libraries, so the build alone does not catch one);
  - a target declares no rank or one that is not in TESSERA_RANKS, or names
    in DEPS a target of a higher rank than its own;
  - an include in a non-test file reaches a target that is neither the
    file's own nor named in its DEPS (a target reached only through another
    one's DEPS does not count: every target names what it includes);
  - an include in a test file (*_test.cc, *_test.h, *_test_*, test_*)
    reaches a target that is not its own, named in its DEPS or TEST_DEPS, or
    the shared test-support target;
  - inside the directory of a library (any rank but "test"), a benchmark
    program (a file that includes the benchmark library) is not named
    *_bench_main.cc, or test code is not named as such: a file whose name
    mentions "test" (testing.h), or a header that includes the test
    framework or testsupport, must be named *_test.h, *_test_* or test_*
    (a test helper: *_test_util.h), so that the library leaves it out and
    its includes are checked against the test dependencies;
  - an include is not written from an include root (the repository root and
    the directories whose CMakeLists.txt sets TESSERA_INCLUDE_ROOT), e.g.
    "chan.h" beside the file instead of "kit/chan.h", or names a header of
    the repository in angle brackets;
  - a file outside a package includes a header of its internal/ directory
    ("brisa/internal/rt/describe.h" instead of "brisa/describe.h");
  - a file outside the one HTTP transport (platform/http/) includes the
    HTTP library's headers (<curl/...>) or calls curl_easy_setopt or
    curl_easy_perform: every HTTP client is built on the transport;
  - a call of a function that returns kit::Error (known by name: one that
    no declaration gives another type) is tested bare, `if (F())`,
    `!F()`, `F() && x`, `F() ? a : b`: kit::Error is true on failure and
    kit::Result on success, so the error is bound, `if (kit::Error err =
    F())`, or its ok() is tested;
  - a file outside platform/ that is not test code (nor a benchmark in
    bench/) reads an environment variable with getenv, opens or reads a
    file with a raw ::open(-family call (::open, ::openat, ::creat,
    ::pread, ::pwrite and their variants), or writes an errno text with
    strerror: the operating system is reached through osenv, and errno
    becomes a typed error there; only the libraries below platform/ read
    their own process-wide switches (OWN_SWITCHES);
  - a file that is not test code (nor a benchmark in bench/, nor a test
    program in tests/) names the
    process's environment, osenv::Default(), outside platform/osenv/ and
    the composition roots (COMPOSITION_ROOTS): each program names it once
    where it is composed and hands it on, so that an environment given to a
    component reaches everything the component does;
  - any file but a composition root, test code and benchmarks included,
    names a process-wide configuration record (a name ending in
    GlobalConfig, as common::GlobalConfig or InitGlobalConfig were): the
    composition root owns the agent's record and hands each component the
    sections it reads, through its options or context; a test makes its
    own record (testsupport/agent/parts.h);
  - any file, test code, benchmarks and composition roots included, names
    a process-wide object that the agent's run now owns (REMOVED_GLOBALS:
    the instance metadata, the global processor chain, the log-service
    client and its request pools, the log input's pools, the endpoint
    domains, the log input's skip reports, the agent-level alarms, the
    monitoring tables: status records, metric-scrape contexts, the
    self-monitoring records' set-once identity, the scrape targets): each
    is a member of instance::Agent, or of the component that uses it,
    handed to its users; a test builds its own;
  - a file belongs to two targets (a subpackage with a target of its own
    that its parent does not leave out), or a .cc file to none (a directory
    without a CMakeLists.txt of its own that no library covers; programs,
    *_main.cc, and directories with their own CMakeLists.txt such as bench/
    are no libraries: only the form of their includes is checked).
Includes that name no file of the repository (system and generated headers)
are not checked.

Usage: scripts/check_layers.py [repository root]
Exit status 0 when the layering holds, 1 with one line per fault otherwise.
"""
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"]+)"|<([^>]+)>)', re.M)
CALL = re.compile(r'\b(tessera_library|set)\s*\(', re.I)
SOURCE_EXT = (".h", ".cc")
TESTSUPPORT = "testsupport"
# The rank of test-only targets (testsupport, tests/): their files are test
# code whatever their names.
TEST_RANK = "test"
KEYWORDS = {"DIR", "RANK", "DEPS", "TEST_DEPS", "OWN_TARGETS", "EXCLUDE"}
BENCHMARK = re.compile(r'^[ \t]*#[ \t]*include[ \t]*<benchmark/', re.M)
# The one HTTP client transport, and what only it may touch.
HTTP_TRANSPORT_DIR = "platform/http"
HTTP_LIBRARY = re.compile(r'^[ \t]*#[ \t]*include[ \t]*<curl/|\bcurl_easy_(?:setopt|perform)\b', re.M)
# kit::Error tests true on failure, kit::Result on success: a call that
# returns kit::Error is bound before it is tested, `if (kit::Error err = F())`.
ERROR_RETURN = re.compile(r'(?<![\w:])kit::Error\s*&?\s+(?:\w+::)*(\w+)\s*\(')
KIT_ERROR_RETURN = re.compile(r'(?<![\w:])Error\s*&?\s+(?:\w+::)*(\w+)\s*\(')
# A declaration of a function of another type (the name is then not only
# an Error's).
ANY_RETURN = re.compile(r'(?<![\w.>:])([A-Za-z_][\w:]*(?:<[^;(){}]*?>)?\s*\**)\s*&?\s+(?:\w+::)*(\w+)\s*\(')
NOT_A_TYPE = {"return", "else", "new", "delete", "co_return", "throw", "case", "goto", "using", "typedef", "const",
              "static", "inline", "virtual", "explicit", "constexpr", "friend", "operator", "template", "typename",
              "struct", "class", "do", "sizeof", "co_await", "and", "or", "not"}
# A call tested bare: after if/while, or an operand of !, && or ||, through a
# chain of members (a.b->F(...)).
BARE_CALL = re.compile(r'(?P<pre>\b(?:if|while)\s*\(|!(?!=)|&&|\|\||\breturn\b|(?<![=!<>])=(?!=)|\(|,)\s*'
                       r'(?:\*?\w+(?:\(\)|\[\w*\])?\s*(?:\.|->|::)\s*)*(?P<name>\w+)\s*\(')
# The environment variables that libraries below platform/ read themselves:
# the codec's process-wide switches (the back ends' selection, its debugging
# aids, the machine features it may use), read once for the process. The
# kit rank cannot reach osenv, and these are the codec's own settings, not
# the agent's.
OWN_SWITCHES = {"brisa/internal/envs/envs.cc", "brisa/internal/encoder/vars/env.cc", "brisa/internal/cpu/cpu.cc"}
# The seam to the operating system, and what only it may call. Each rule:
# the pattern, what the call does, what to use instead, and the files it
# leaves alone outside platform/.
PLATFORM_DIR = "platform"
BENCH_DIR = "bench"
OS_CALLS = [
    (re.compile(r'(?<![\w.>])(?:std::|::)?(?:secure_)?getenv\s*\('), "reads an environment variable",
     "read it through osenv::Env::Getenv of an environment passed in (platform/osenv/env.h)", OWN_SWITCHES),
    (re.compile(r'(?<!\w)::(?:open|open64|openat|openat64|openat2|creat|creat64|pread|pread64|preadv|preadv2'
                r'|pwrite|pwrite64|pwritev|pwritev2)\s*\('), "makes a raw file call",
     "go through osenv::Env, or osenv::OpenDescriptor and osenv::ReadDescriptorAt"
     " (platform/osenv/descriptor.h) where the kernel's own descriptor is needed", set()),
    (re.compile(r'(?<![\w.>])(?:std::|::)?strerror(?:_r|_l)?\s*\('), "writes an errno text",
     "make the error with osenv::Errno or osenv::PathErrno (platform/osenv/error.h)", set()),
]
# The process's environment, and the files where each program is composed,
# the only ones that name it; every other part takes an osenv::Env from its
# caller.
DEFAULT_ENV = re.compile(r'(?<![\w.>])osenv\s*::\s*Default\s*\(')
DEFAULT_ENV_DIR = "platform/osenv"
# The end-to-end and start-up test programs.
TESTS_DIR = "tests"
COMPOSITION_ROOTS = {
    "tessera-lib/tessera_main.cc",                        # the agent, tessera: the metrics library's start
    "tessera-lib/cmd/instance/run.cc",                    # the agent, tessera: its run
    "tessera-lib/daemon/daemon/command.cc",               # the daemon, tesserad
    "tessera-lib/deploy/windows/installer/cmd/cmd.cc",    # the installer, tessera_installer
    "cfgsmith/cfgsmith_main.cc",                          # the configuration generator, cfgsmith
    "tessera-lib/checkpointer/crash_child_main.cc",       # the checkpoint store's crash-test child
}
# A process-wide configuration record, or a function that resets one.
GLOBAL_CONFIG = re.compile(r'\b\w*GlobalConfig\b')
# Process-wide objects that became members of the agent's run (or of the
# component that uses them): the pattern of the old name, what it was, and
# where it lives now.
REMOVED_GLOBALS = [
    (re.compile(r'\b(?:GlobalQcmMetadataCache|InitQcmMetadataCache)\b'), "the process-wide instance metadata",
     "instance::Agent's cache, handed through processors::Context::metadata and httpserver::Options"),
    (re.compile(r'\b(?:Init|Run|Close)YamlProcessors\b|\bYamlProcessors(?:Num|Mutex)\b|\bGlobalChainProtects\b'
                r'|(?<![.>\w])(?:processors::)?YamlProcessors\s*\('),
     "the process-wide global processor chain",
     "instance::Agent's processors::GlobalChain, handed through HarvesterEnv and processors::Context::global"),
    (re.compile(r'\b(?:SharedClient|SendServiceLoggingHook)\b|\bquillapi::(?:Init|CurrentSettings|Logger)\b'
                r'|(?<![.>\w])CurrentSettings\s*\('),
     "the process-wide log-service client",
     "the quillapi::Client the composition root makes, handed to each component's options"),
    (re.compile(r'\b(?:StringMapPool|InterfaceMapPool|StringSlicePool)\b'), "a process-wide request pool",
     "the pools of the quillapi::Client the request is made with"),
    (re.compile(r'\b(?:FileInfoPool|MatchPool|GetFileInfo|GetMatch)\(\s*\)'), "a process-wide pool of the log input",
     "the log input's pools (FileInfoOptions::Pool, Input::match_pool)"),
    (re.compile(r'(?<![.>\w])(?:quillapi::)?Domains\s*\(\s*\)|\bScopedDomains\b'),
     "the process-wide endpoint domains", "the log-service client's quillapi::Settings::domains"),
    (re.compile(r'\bFirstReportOfSkip\b'), "the process-wide skip reports of the log input",
     "the loginput::SkipReports handed in FileInfoOptions::Reported"),
    (re.compile(r'\b(?:AgentAlarmManager|AgentAccountStatus|AgentRuleContext)\b'),
     "the process-wide agent-level alarms",
     "instance::Agent's agent_alarms_ (model::NewAgentRuleContext), handed through instance::Shared::agent_alarms"),
    (re.compile(r'\b(?:GlobalStatusMetrics|GlobalMetricCtxMap|InitCommonMetrics|CommonMetricsIdentity'
                r'|GlobalTargetStatusMap|GlobalDroppedTargets|PendingConfigCount)\b'),
     "a process-wide monitoring table",
     "the one instance::Agent owns (the status records, the metric contexts, the records' identity, the scrape"
     " targets), handed through the component's options or arguments"),
]
TEST_FRAMEWORK = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:<(?:gtest|gmock)/|"testsupport/)', re.M)


def is_test_file(path):
    """Test code by its name: *_test.cc, *_test.h, *_test_*, test_*."""
    stem = os.path.splitext(os.path.basename(path))[0]
    return stem.endswith("_test") or "_test_" in stem or stem.startswith("test_")


def walk(root):
    """Repository files below root, as paths relative to it ('/'-separated)."""
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        dirs[:] = sorted(x for x in dirs if not x.startswith(".") and not (rel == "." and x.startswith("build")))
        for f in files:
            p = f if rel == "." else os.path.join(rel, f)
            yield p.replace(os.sep, "/")


def strip_comments(text):
    return re.sub(r"#[^\n]*", "", text)


def strip_cpp_comments(text):
    return re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)


def strip_cpp_comments_and_texts(text):
    """Comments and string literals blanked, lines kept."""
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"',
                  lambda m: '""' if m.group(0).startswith('"') else re.sub(r"[^\n]", " ", m.group(0)), text,
                  flags=re.S)


def call_args(text, start):
    """The argument words of the call whose '(' is at text[start - 1]."""
    depth, i = 1, start
    while i < len(text) and depth:
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
        i += 1
    return text[start:i - 1].split()


class Target:
    def __init__(self, name, directory, cmake):
        self.name = name
        self.dir = directory
        self.cmake = cmake
        self.rank = None
        self.deps = []
        self.test_deps = []
        self.excluded = []


def parse_build(root, cmake_files):
    """Targets by name, the include roots (relative directories) and the
    rank names, lowest first."""
    targets = {}
    roots = ["."]
    ranks = []
    errors = []
    for cm in cmake_files:
        here = os.path.dirname(cm) or "."
        with open(os.path.join(root, cm), encoding="utf-8") as fh:
            text = strip_comments(fh.read())
        for m in CALL.finditer(text):
            args = call_args(text, m.end())
            if m.group(1).lower() == "set":
                if args[:1] == ["TESSERA_INCLUDE_ROOT"] and os.path.basename(cm) == "CMakeLists.txt":
                    roots.append(here)
                elif args[:1] == ["TESSERA_RANKS"]:
                    ranks = args[1:]
                continue
            # Other CMake files (cmake/tessera.cmake) define the function and
            # the ranks; only CMakeLists.txt files declare targets.
            if not args or os.path.basename(cm) != "CMakeLists.txt":
                continue
            t = Target(args[0], here, cm)
            key = None
            for a in args[1:]:
                if a in KEYWORDS:
                    key = a
                    continue
                a = a.replace("${CMAKE_CURRENT_SOURCE_DIR}", here)
                if key == "RANK":
                    t.rank = a
                elif key == "DIR":
                    t.dir = os.path.normpath(a.replace("${CMAKE_SOURCE_DIR}", ".")).replace(os.sep, "/")
                elif key == "DEPS":
                    t.deps.append(a)
                elif key == "TEST_DEPS":
                    t.test_deps.append(a)
                elif key in ("OWN_TARGETS", "EXCLUDE"):
                    t.excluded.append(os.path.normpath(os.path.join(t.dir, a)).replace(os.sep, "/"))
            if t.name in targets:
                errors.append(f"{cm}: target {t.name} is declared twice (also in {targets[t.name].cmake})")
            targets[t.name] = t
    return targets, roots, ranks, errors


def under(path, directory):
    return directory == "." or path == directory or path.startswith(directory + "/")


def owners(path, targets):
    """The targets whose sources include `path`."""
    found = []
    for t in targets.values():
        if under(path, t.dir) and not any(under(path, x) for x in t.excluded):
            found.append(t.name)
    return found


def cycles(targets):
    """Strongly connected components of more than one target, or a target
    listing itself, each as a list of names (Tarjan, iterative)."""
    graph = {n: sorted(d for d in t.deps if d in targets) for n, t in targets.items()}
    index, low, on, stack, out, counter = {}, {}, set(), [], [], [0]
    for start in sorted(graph):
        if start in index:
            continue
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on.add(start)
        work = [(start, iter(graph[start]))]
        while work:
            v, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(graph[w])))
                    advanced = True
                    break
                if w in on:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1 or v in graph[v]:
                    out.append(cycle_path(sorted(comp), graph))
    return out


def cycle_path(comp, graph):
    """One closed walk through the component, for the message: a -> b -> a."""
    members = set(comp)
    start = comp[0]
    # Breadth-first search back to the start inside the component.
    prev, queue = {start: None}, [start]
    while queue:
        v = queue.pop(0)
        for w in graph[v]:
            if w == start:
                path = [v]
                while prev[path[-1]] is not None:
                    path.append(prev[path[-1]])
                return list(reversed(path)) + [start]
            if w in members and w not in prev:
                prev[w] = v
                queue.append(w)
    return comp


def check(root):
    """The list of faults found under `root` (empty when the layering holds)."""
    files = list(walk(root))
    cmake_files = [f for f in files if os.path.basename(f) == "CMakeLists.txt" or f.endswith(".cmake")]
    targets, roots, ranks, errors = parse_build(root, cmake_files)
    fileset = set(files)

    for comp in cycles(targets):
        errors.append("dependency cycle among targets: " + " -> ".join(comp)
                      + "; dependencies must point one way: break it by moving the code that"
                      " one of them needs from the other below both")
    errors.extend(rank_faults(targets, ranks))

    owner_of = {}
    shared = defaultdict(list)  # (directory, targets) -> files in more than one target
    for f in files:
        if not f.endswith(SOURCE_EXT):
            continue
        o = owners(f, targets)
        if len(o) > 1:
            shared[(os.path.dirname(f) or ".", tuple(sorted(o)))].append(f)
        # The innermost target is the file's own (the longest directory).
        owner_of[f] = max(o, key=lambda n: len(targets[n].dir)) if o else None
    for (directory, names), shared_files in sorted(shared.items()):
        errors.append(f"{directory}/ ({len(shared_files)} files) belongs to targets {', '.join(names)}:"
                      " list it in OWN_TARGETS of the enclosing one")

    missing = defaultdict(list)  # (target, dependency, test) -> include places
    sources = {}
    for f, own in sorted(owner_of.items()):
        if own is None:
            cmake = (os.path.dirname(f) + "/CMakeLists.txt").lstrip("/")
            if f.endswith(".cc") and not f.endswith("_main.cc") and cmake not in fileset:
                errors.append(f"{f} is built by no target: give its directory a CMakeLists.txt with"
                              " tessera_library(...) and list it in OWN_TARGETS of its parent")
        # Programs (benchmarks, *_main.cc) link what they name; only the form
        # of their includes is checked.
        test = is_test_file(f)
        allowed = None
        if own is not None and not f.endswith("_main.cc"):
            # Only what the target names itself: a dependency of a
            # dependency may be dropped by it at any time.
            allowed = {own} | {d for d in targets[own].deps if d in targets}
            if test:
                allowed |= {d for d in targets[own].test_deps + [TESTSUPPORT] if d in targets}
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        if own is not None and targets[own].rank != TEST_RANK:
            errors.extend(misnamed_test_code(f, text, own))
        errors.extend(http_library_use(f, text))
        errors.extend(global_config_use(f, text))
        errors.extend(removed_global_use(f, text))
        sources[f] = text
        if not (test or (own is not None and targets[own].rank == TEST_RANK)):
            errors.extend(os_call_use(f, text))
            errors.extend(default_env_use(f, text))
        for m in INCLUDE.finditer(text):
            name = m.group(1) or m.group(2)
            line = text.count("\n", 0, m.start()) + 1
            hits = [os.path.normpath(os.path.join(r, name)).replace(os.sep, "/") for r in roots]
            hits = [h for h in hits if h in fileset]
            if m.group(2):
                if hits:
                    errors.append(f"{f}:{line}: <{name}> is a header of the repository; include it"
                                  f" as \"{name}\"")
                continue
            if not hits:
                local = os.path.normpath(os.path.join(os.path.dirname(f), name)).replace(os.sep, "/")
                if local in fileset:
                    errors.append(f"{f}:{line}: \"{name}\" is written relative to the file;"
                                  f" write it from an include root: \"{rel_to_root(local, roots)}\"")
                continue
            header = hits[0]
            if "/internal/" in header:
                package = header[:header.index("/internal/")]
                if not under(f, package):
                    errors.append(f"{f}:{line}: \"{name}\" is internal to {package}/; include its public"
                                  f" headers instead")
                    continue
            dep = owner_of.get(header)
            if dep is None or allowed is None or dep in allowed:
                continue
            missing[(own, dep, test)].append(f"{f}:{line}")
    errors.extend(bare_error_conditions(sources))
    for (own, dep, test), places in sorted(missing.items()):
        where = "TEST_DEPS" if test else "DEPS"
        shown = ", ".join(places[:3]) + (f" and {len(places) - 3} more" if len(places) > 3 else "")
        errors.append(f"{own} includes headers of {dep} ({shown}), which it does not name among its"
                      f" {'dependencies' if not test else 'test dependencies'}: add {dep} to {where}"
                      f" in {targets[own].cmake}, or move the code so that dependencies point one way")
    return errors, len(targets)


def misnamed_test_code(f, text, own):
    """Benchmark and test code inside a library's directory must be named so
    that the library leaves it out and the check reads it as test code."""
    base = os.path.basename(f)
    if BENCHMARK.search(text):
        if not base.endswith("_bench_main.cc"):
            return [f"{f} is a benchmark program inside the library {own}: name it *_bench_main.cc, so"
                    " that the library leaves it out, and build it with add_executable"]
        return []
    if is_test_file(f) or f.endswith("_main.cc"):
        return []
    # A source file that includes the test framework is caught by the include
    # check (or fails to link); a header is found by what it includes.
    if "test" in base.lower() or (f.endswith(".h") and TEST_FRAMEWORK.search(text)):
        return [f"{f} is test code inside the library {own} but its name lacks _test: rename it"
                " (e.g. *_test_util.h), so that the library leaves it out and its includes are"
                " checked against the test dependencies"]
    return []


def http_library_use(f, text):
    """The HTTP library is used by the one transport only."""
    if under(f, HTTP_TRANSPORT_DIR):
        return []
    m = HTTP_LIBRARY.search(strip_cpp_comments(text))
    if not m:
        return []
    return [f"{f} uses the HTTP library directly ({m.group(0).strip()}): send through the one HTTP transport,"
            f" {HTTP_TRANSPORT_DIR}/transport.h, and give it the option you need there"]


def bare_error_conditions(sources):
    """A call returning kit::Error is not tested bare: it is true on failure,
    the opposite of kit::Result, so `if (F())` reads as "if F succeeded".
    Functions are known by name: a name also declared with another type is
    left to the reader."""
    texts = {f: strip_cpp_comments_and_texts(t) for f, t in sources.items() if f.endswith(SOURCE_EXT)}
    names, other = set(), set()
    for f, text in texts.items():
        names.update(m.group(1) for m in ERROR_RETURN.finditer(text))
        if under(f, "kit"):
            names.update(m.group(1) for m in KIT_ERROR_RETURN.finditer(text))
    for f, text in texts.items():
        # Outside kit/ a plain Error is another namespace's.
        errors = ("kit::Error", "Error") if under(f, "kit") else ("kit::Error",)
        other.update(m.group(2) for m in ANY_RETURN.finditer(text)
                     if m.group(2) in names and m.group(1) not in NOT_A_TYPE and m.group(1) not in errors)
    names -= other | NOT_A_TYPE
    faults = []
    for f, text in sorted(texts.items()):
        for m in BARE_CALL.finditer(text):
            if m.group("name") not in names:
                continue
            i, depth = m.end(), 1
            while i < len(text) and depth:
                depth += {"(": 1, ")": -1}.get(text[i], 0)
                i += 1
            after = text[i:i + 16].lstrip()[:2] if depth == 0 else ""
            pre = m.group("pre")
            if pre[0] in "iw":
                ends = (")", "&&", "||", "?")
            elif pre in ("!", "&&", "||"):
                ends = (")", "&&", "||", "?", ";", ",")
            else:
                ends = ("?",)  # the condition of a choice, `return F() ? a : b`
            if not after.startswith(ends):
                continue
            line = text.count("\n", 0, m.start("name")) + 1
            faults.append(f"{f}:{line}: {m.group('name')}() returns kit::Error, which is true on failure, and is"
                          " tested bare: bind it, `if (kit::Error err = " + m.group("name") + "(...))`, or test"
                          " its ok()")
    return faults


def global_config_use(f, text):
    """No configuration record is reached by name: the composition roots
    hold the agent's and hand it on; everyone else, test code and
    benchmarks included, is handed one or makes one."""
    if f in COMPOSITION_ROOTS:
        return []
    code = strip_cpp_comments_and_texts(text)
    m = GLOBAL_CONFIG.search(code)
    if not m:
        return []
    line = code.count("\n", 0, m.start()) + 1
    return [f"{f}:{line} names a process-wide configuration record ({m.group(0)}): take the settings from the"
            " caller (the record instance::Agent owns, handed through the component's options or context), or,"
            " in a test, a record of its own (testagent::Parts)"]


def removed_global_use(f, text):
    """No file names a process-wide object that the agent's run owns now:
    the owner hands it on, a test builds its own."""
    code = strip_cpp_comments_and_texts(text)
    faults = []
    for pattern, what, instead in REMOVED_GLOBALS:
        m = pattern.search(code)
        if m:
            line = code.count("\n", 0, m.start()) + 1
            faults.append(f"{f}:{line} names {what} ({m.group(0).rstrip('( ')}), which is gone: take {instead}, or,"
                          " in a test, an object of its own")
    return faults


def os_call_use(f, text):
    """Environment variables, raw file calls and errno texts are platform/'s
    alone; test code and benchmarks are not asked."""
    if under(f, PLATFORM_DIR) or under(f, BENCH_DIR):
        return []
    # Comments go, their line breaks stay, so that lines count as in the file.
    code = re.sub(r"//[^\n]*|/\*.*?\*/", lambda c: "\n" * c.group(0).count("\n"), text, flags=re.S)
    faults = []
    for pattern, what, instead, excepted in OS_CALLS:
        if f in excepted:
            continue
        m = pattern.search(code)
        if m:
            line = code.count("\n", 0, m.start()) + 1
            faults.append(f"{f}:{line} {what} directly ({m.group(0).rstrip('( ')}): {instead}")
    return faults


def default_env_use(f, text):
    """The process's environment is named by the composition roots alone;
    test code and benchmarks are not asked."""
    if f in COMPOSITION_ROOTS or under(f, DEFAULT_ENV_DIR) or under(f, BENCH_DIR) \
            or under(f, TESTS_DIR):
        return []
    code = re.sub(r"//[^\n]*|/\*.*?\*/", lambda c: "\n" * c.group(0).count("\n"), text, flags=re.S)
    m = DEFAULT_ENV.search(code)
    if not m:
        return []
    line = code.count("\n", 0, m.start()) + 1
    return [f"{f}:{line} names the process's environment (osenv::Default()): take an osenv::Env from the caller;"
            " only the programs' composition roots name it (COMPOSITION_ROOTS in scripts/check_layers.py)"]


def rank_faults(targets, ranks):
    """Targets without a known rank, and DEPS that point to a higher rank."""
    faults = []
    order = {r: i for i, r in enumerate(ranks)}
    known = ", ".join(ranks) or "(none: set(TESSERA_RANKS ...) is missing)"
    for n, t in sorted(targets.items()):
        if t.rank is None:
            faults.append(f"{n} declares no rank: add RANK <layer> to its tessera_library() in {t.cmake};"
                          f" the layers, lowest first: {known}")
        elif t.rank not in order:
            faults.append(f"{n} declares the unknown rank {t.rank} in {t.cmake}; the layers, lowest first:"
                          f" {known}")
    for n, t in sorted(targets.items()):
        if t.rank not in order:
            continue
        for d in t.deps:
            if d in targets and targets[d].rank in order and order[targets[d].rank] > order[t.rank]:
                faults.append(f"{n} (rank {t.rank}) depends on {d} of the higher rank {targets[d].rank}"
                              f" ({t.cmake}): dependencies point down the layers; move the code that"
                              f" {n} needs below it, or raise {n}'s rank if it belongs above")
    return faults


def rel_to_root(path, roots):
    best = path
    for r in roots:
        if r != "." and path.startswith(r + "/") and len(path) - len(r) - 1 < len(best):
            best = path[len(r) + 1:]
    return best


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    errors, count = check(root)
    if not errors:
        print(f"layers: {count} targets, no cycle, every include reaches a declared dependency")
        return 0
    for e in errors:
        print("layers: " + e)
    print(f"layers: {len(errors)} fault(s); the layering rules are in CONTRIBUTING.md (\"Layers\")")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
