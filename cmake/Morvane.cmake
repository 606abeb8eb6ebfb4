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
  # CTest starts the binary once per test, and a position-independent
  # sanitizer build spends a good part of each start applying its million
  # relocations; a test binary is never installed, so it links at a fixed
  # address and starts sooner.
  target_link_options(${name} PRIVATE -no-pie)
  # GoogleTest's headers take a sanitizer build two seconds and more in every
  # test source; read once for each binary, they leave the build of the
  # tests minutes shorter on two cores.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  # Each test carries its program's name as a label, so that one program's
  # tests are chosen with "ctest -L <name>". The time limit is the one
  # scripts/test.sh gives every other test (a test's own TIMEOUT wins over
  # ctest's --timeout): on a loaded two-core machine a test that starts
  # programs and waits on them takes several times its quiet time.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()

# morvane_windows(PROGRAM NAME LINK libs...): a GUI program's walk through
# every window it shows, with sample data (screens/<NAME>Windows.cpp, the
# library PROGRAM_windows); with the tests, the picture tool of
# scripts/screens.sh built on it (screens/<NAME>Screens.cpp, PROGRAM_screens,
# also run offscreen under a private root so that it stays runnable) and the
# check of the walk's texts in each interface language on the tests' X
# harness (tests/windows/<NAME>Windows_test.cpp, PROGRAM_window_tests).
function(morvane_windows program name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  add_library(${program}_windows STATIC screens/${name}Windows.cpp)
  target_include_directories(${program}_windows PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/screens
                             PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/screens)
  target_link_libraries(${program}_windows PUBLIC ${ARG_LINK})
  if(NOT MORVANE_TESTS)
    return()
  endif()
  add_executable(${program}_screens screens/${name}Screens.cpp)
  target_link_libraries(${program}_screens PRIVATE ${program}_windows morvane_qttestsupport)
  morvane_test(${program}_window_tests SOURCES tests/windows/${name}Windows_test.cpp
               LINK ${program}_windows morvane_qttestsupport morvane_xcb_asan_options)
  set(root ${CMAKE_CURRENT_BINARY_DIR}/screens-root)
  add_test(NAME ${program}_screens.offscreen
           COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen MORVANE_ROOT=${root}
                   HOME=${root}/home
                   $<TARGET_FILE:${program}_screens> ${CMAKE_CURRENT_BINARY_DIR}/screens-test)
endfunction()

# Where the translations go: the build keeps every compiled .qm in one folder
# (the tests copy them into their private root from there), and an install
# puts them where the programs look for them.
set(MORVANE_I18N_BUILD_DIR ${CMAKE_BINARY_DIR}/i18n)
set(MORVANE_I18N_INSTALL_DIR /etc/morvane/hastor/i18n CACHE PATH
    "Folder of the installed translations (the programs read it under their root)")

# morvane_translation(TARGET TS-FILE): compiles the program's Qt Linguist
# source with lrelease whenever it changes, before the program is linked.
function(morvane_translation target ts)
  find_package(Qt5 5.15 REQUIRED COMPONENTS LinguistTools)
  set_source_files_properties(${ts} PROPERTIES OUTPUT_LOCATION ${MORVANE_I18N_BUILD_DIR})
  qt5_add_translation(qm ${ts})
  add_custom_target(${target}_translation ALL DEPENDS ${qm})
  add_dependencies(${target} ${target}_translation)
  install(FILES ${qm} DESTINATION ${MORVANE_I18N_INSTALL_DIR})
endfunction()
