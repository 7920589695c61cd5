# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64); the programs and
# tests run under Wine. Use: cmake --preset windows, or -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: GoogleTest needs std::mutex, which the win32 model of GCC 12 lacks.
set(VOXA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VOXA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VOXA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VOXA_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VOXA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that runs anywhere: no libgcc, libstdc++ or winpthread DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# No debugger reads the symbols on the user's machine: the programs of the release builds are
# stripped, a few hundred kilobytes instead of megabytes.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_RELWITHDEBINFO_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-s")

# The built programs and tests run under Wine. A prefix of the build's own, so that the user's
# ~/.wine is left alone, and no Wine debug chatter in the tests' output.
find_program(VOXA_WINE wine)
if(VOXA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix ${VOXA_WINE})
endif()
