# Decides whether the tests are built, from VOXA_BUILD_TESTS (AUTO, ON or OFF), and says so.
# Sets VOXA_TESTS_ON. A machine without GoogleTest still builds the programs under AUTO; ON makes
# its absence an error that names the package to install.
set(VOXA_TESTS_ON OFF)
if(VOXA_BUILD_TESTS STREQUAL "AUTO" OR VOXA_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    # a cross build compiles GoogleTest from the sources of Debian's googletest package
    set(voxa_gtest_sources "${VOXA_GTEST_SOURCE_DIR}")
    if(NOT voxa_gtest_sources)
      set(voxa_gtest_sources /usr/src/googletest)
    endif()
    if(EXISTS "${voxa_gtest_sources}/CMakeLists.txt")
      set(VOXA_TESTS_ON ON)
    endif()
    set(voxa_gtest_package googletest)
  else()
    find_package(GTest QUIET)
    if(GTest_FOUND)
      set(VOXA_TESTS_ON ON)
    endif()
    set(voxa_gtest_package libgtest-dev)
  endif()

  if(VOXA_TESTS_ON)
    message(STATUS "Tests: on")
  elseif(VOXA_BUILD_TESTS STREQUAL "AUTO")
    message(STATUS "Tests: off, GoogleTest is not installed; the programs are built alone. "
                   "Install ${voxa_gtest_package} to build and run the tests.")
  else()
    message(FATAL_ERROR "The tests need GoogleTest, which is not installed. Install "
                        "${voxa_gtest_package} (apt-get install ${voxa_gtest_package}), or "
                        "configure with -DVOXA_BUILD_TESTS=OFF to build the programs alone.")
  endif()
else()
  message(STATUS "Tests: off (VOXA_BUILD_TESTS=${VOXA_BUILD_TESTS})")
endif()
