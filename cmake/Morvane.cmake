# Helpers shared by every component's CMakeLists.

# morvane_shared_library(NAME SOURCES... [LINK libs...])
function(morvane_shared_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES LINK_FLAGS "${MORVANE_SHARED_LINK_FLAGS}")
  if(ARG_LINK)
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
  endif()
endfunction()

# morvane_test(NAME SOURCES... LINK libs...): one GoogleTest binary, each test a CTest case.
function(morvane_test name)
  if(NOT MORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} morvane_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # Each test carries its program's name as a label, so that one program's
  # tests are chosen with "ctest -L <name>".
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()
