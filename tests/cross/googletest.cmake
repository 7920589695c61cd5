# GoogleTest for a cross build, in place of find_package(GTest): Debian's libgtest-dev holds
# libraries for the build machine only, but the googletest package it pulls in ships the sources,
# built here with the cross compiler. Gives the same GTest::gtest_main target.
set(VOXA_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${VOXA_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${VOXA_GTEST_SOURCE_DIR}: install the googletest "
                      "package (or libgtest-dev) or set VOXA_GTEST_SOURCE_DIR")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "Build GoogleMock with GoogleTest")
set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with the project")
add_subdirectory(${VOXA_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest's own warnings are not ours to fix
set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
