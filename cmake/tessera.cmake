# tessera_library(NAME RANK rank [DIR dir] [DEPS ...] [TEST_DEPS ...] [OWN_TARGETS subdir...]):
# one library target built from every .cc under DIR (default: the current
# source directory) except tests (*_test.cc), program entry points
# (*_main.cc) and the OWN_TARGETS subdirectories (packages with targets of
# their own; EXCLUDE is the same), plus one test executable per directory of
# *_test.cc files, registered with ctest.
#
# RANK is the package's layer, one of TESSERA_RANKS below. DEPS are the
# targets the package includes, each named by every package that includes
# it; TEST_DEPS what its tests include besides. Dependencies point one way:
# scripts/check_layers.py (the ctest test "layers") fails on a cycle, on a
# dependency of a higher rank, and on an include of a target that the
# package does not name itself.
#
# Include directories are the include roots only: the repository root and
# the root of the package's library (TESSERA_INCLUDE_ROOT, set by the
# library's top CMakeLists.txt), never a package's own directory, so every
# include is written from a root ("kit/chan.h", "common/message/event.h")
# and no header of a package can shadow a system header.
set(TESSERA_INCLUDE_ROOT ${CMAKE_SOURCE_DIR})

# The layers, lowest first (CONTRIBUTING.md, "Layers"). A target may name in
# DEPS targets of its own rank or below; scripts/check_layers.py reads this
# list.
set(TESSERA_RANKS
  kit       # kit, brisa
  platform  # platform/: the file environment, notifications, /proc, events, the HTTP client transport
  syntax    # tessera-common/resyntax, the pattern front end below the pattern matchers
  libs      # tessera-common, tessera-metric, ombra
  basis     # tessera-lib/basis/*
  sdk       # nuvex-sdk, nubivo-sdk
  common    # tessera-lib/common/* below the status records and the rule model
  monitor   # tessera-lib/monitor/metric
  model     # tessera-lib/common/model, tessera-lib/common/data
  client    # tessera-lib/common/credentials/*, tessera-lib/common/quillapi
  agent     # pipeline/*, the reader chain, resource, exit, checkpointer, the agent's tasks
  main      # tessera-lib/cmd, tessera-lib/cmd/instance
  test      # testsupport, tests/*
)

function(tessera_library name)
  cmake_parse_arguments(ARG "" "DIR;RANK" "DEPS;TEST_DEPS;EXCLUDE;OWN_TARGETS" ${ARGN})
  if(NOT ARG_RANK IN_LIST TESSERA_RANKS)
    message(FATAL_ERROR "tessera_library(${name}): RANK must be one of ${TESSERA_RANKS} (its layer,"
      " CONTRIBUTING.md \"Layers\"), not '${ARG_RANK}'")
  endif()
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cc)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main)\\.cc$")
  foreach(ex ${ARG_EXCLUDE} ${ARG_OWN_TARGETS})
    list(FILTER srcs EXCLUDE REGEX "^${ARG_DIR}/${ex}/")
    list(FILTER tests EXCLUDE REGEX "^${ARG_DIR}/${ex}/")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR} ${TESSERA_INCLUDE_ROOT})
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
  # Code reads the version text through kit::VersionText (kit/version.h)
  # alone, so that a test build of another version overrides it in one place.
  target_compile_definitions(${name} ${scope} TESSERA_VERSION_TEXT="${TESSERA_VERSION_TEXT}")
  # One test executable per package directory, so that packages build and
  # fail their tests independently.
  set(dirs "")
  foreach(t ${tests})
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    file(GLOB dir_tests CONFIGURE_DEPENDS ${d}/*_test.cc)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${d})
    string(REGEX REPLACE "[^A-Za-z0-9]+" "_" exe "${rel}")
    set(exe "${exe}_tests")
    add_executable(${exe} ${dir_tests})
    target_link_libraries(${exe} PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Every package's tests share one folder of test helpers.
    if(NOT name STREQUAL "testsupport")
      target_link_libraries(${exe} PRIVATE testsupport)
    endif()
    # Each test carries its program's name as a label, so CI can pick programs.
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${exe})
  endforeach()
endfunction()

# tessera_test_source_dir(EXE...): the test programs EXE find files of the
# checkout through the generated header "tessera_source_dir.h"
# (tessera_build::kSourceDir). Only they have it on their include path, so
# every other object compiles the same in a clone at another path.
configure_file(${CMAKE_CURRENT_LIST_DIR}/source_dir.h.in
  ${CMAKE_BINARY_DIR}/generated/tessera_source_dir.h @ONLY)
function(tessera_test_source_dir)
  foreach(exe ${ARGN})
    target_include_directories(${exe} PRIVATE ${CMAKE_BINARY_DIR}/generated)
  endforeach()
endfunction()

# tessera_tsan_test(EXE): the tests of the test program EXE (made by
# tessera_library in the same CMakeLists.txt) carry the label "tsan" besides
# their program's name, and the target tessera_tsan_tests builds EXE. CI
# builds that target in the ThreadSanitizer build and runs exactly the tests
# labelled "tsan" there (.ci/run). Every package whose code or tests run
# tasks or threads marks its test program so, one line beside its
# tessera_library().
add_custom_target(tessera_tsan_tests)
function(tessera_tsan_test exe)
  if(NOT TARGET ${exe})
    message(FATAL_ERROR "tessera_tsan_test(${exe}): no test program ${exe} in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_dependencies(tessera_tsan_tests ${exe})
  # The tests are discovered when ctest runs (gtest_discover_tests above), so
  # the label is added by a script that ctest includes after the discovery's
  # own, over the list of tests it found.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${exe}_tsan_label.cmake)
  file(WRITE ${script}
    "if(${exe}_TESTS)\n"
    "  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${exe};tsan\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
