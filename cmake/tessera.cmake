# tessera_library(NAME DIR ...): one library target built from every .cc under
# DIR except tests (*_test.cc) and program entry points (*_main.cc), plus one
# test executable from the *_test.cc files under DIR, registered with ctest.
# A package listed in OWN_TARGETS (a subdirectory with a CMakeLists.txt of its
# own) is left out: it is a target of its own with its own dependencies.
function(tessera_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;OWN_TARGETS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main)\\.cc$")
  foreach(own ${ARG_OWN_TARGETS})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${own}/")
    list(FILTER tests EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${own}/")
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
    target_compile_definitions(${exe} PRIVATE
      TESSERA_TESTDATA_DIR="${TESSERA_TESTDATA_DIR}"
      TESSERA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TESSERA_TESTDATA_DIR=${TESSERA_TESTDATA_DIR}")
  endforeach()
endfunction()
