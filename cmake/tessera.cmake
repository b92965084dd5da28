# tessera_library(NAME [DIR dir] [OWN_TARGETS subdir...] DEPS ... TEST_DEPS ...):
# one library target built from every .cc under DIR (default: the current
# source directory) except tests (*_test.cc), program entry points
# (*_main.cc) and the OWN_TARGETS subdirectories (packages with targets of
# their own; EXCLUDE is the same), plus one test executable per directory of *_test.cc files, registered
# with ctest. Headers are included by their path below the current source
# directory.
function(tessera_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;TEST_DEPS;EXCLUDE;OWN_TARGETS" ${ARGN})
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
  target_include_directories(${name} ${scope} ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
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
    # Test data lives in the repository beside the test that reads it.
    target_compile_definitions(${exe} PRIVATE TESSERA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    # Each test carries its program's name as a label, so CI can pick programs.
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${exe})
  endforeach()
endfunction()
