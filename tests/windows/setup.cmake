# GoogleTest and Wine for the tests of the Windows cross build. Included by tests/CMakeLists.txt in
# place of find_package(GTest); GoogleTest's own build gives the same GTest::gtest_main target.

# Debian's libgtest-dev holds Linux libraries only, but the googletest package it pulls in ships
# the sources: they are built here with the cross compiler.
set(VOXA_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${VOXA_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${VOXA_GTEST_SOURCE_DIR}: install the googletest "
                      "package (or libgtest-dev) or set VOXA_GTEST_SOURCE_DIR")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "Build GoogleMock with GoogleTest")
set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with the project")
add_subdirectory(${VOXA_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)

# Standard output of the tests in binary mode: CMake reads the test list through Wine and would
# take the CR of a text-mode line end for part of a test's name.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=binmode.o
                OUTPUT_VARIABLE binmode OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${binmode}")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no binmode.o")
endif()
add_link_options(${binmode})

# Wine sets up its prefix on first use, which takes longer than test discovery may: do it while
# building, so that ctest finds it ready.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(wine_ready ${CMAKE_BINARY_DIR}/wine-prefix/voxa-ready)  # goes with the prefix
  add_custom_command(OUTPUT ${wine_ready}
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
    COMMAND ${CMAKE_COMMAND} -E touch ${wine_ready}
    COMMENT "Setting up the Wine prefix for the tests"
    VERBATIM)
  add_custom_target(wine_prefix ALL DEPENDS ${wine_ready})

  # One Wine server with its services for the whole run. Left to itself, Wine starts them for each
  # test and stops them after it: seconds per test, and now and then a start that fails under load.
  # Started away from ctest's pipes, which ctest would otherwise wait on until the server ends.
  find_program(VOXA_WINESERVER wineserver REQUIRED)
  add_test(NAME wine.server_start
           COMMAND sh -c "\"$1\" -k; (\"$1\" -p 300 && \"$2\" cmd /c exit) </dev/null >/dev/null 2>&1" sh
                   ${VOXA_WINESERVER} ${VOXA_WINE})
  add_test(NAME wine.server_stop COMMAND ${VOXA_WINESERVER} -k)
  set_tests_properties(wine.server_start PROPERTIES FIXTURES_SETUP wine_server)
  set_tests_properties(wine.server_stop PROPERTIES FIXTURES_CLEANUP wine_server)
  set_tests_properties(wine.server_start wine.server_stop PROPERTIES
    ENVIRONMENT "WINEDEBUG=-all;WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix")
  set(VOXA_TEST_PROPERTIES FIXTURES_REQUIRED wine_server)
else()
  message(WARNING "No wine found: the Windows tests will build but cannot run here")
endif()
