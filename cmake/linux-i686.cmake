# Cross build for 32-bit x86 Linux (i686) with Debian's g++-i686-linux-gnu. Linked statically like
# every Linux cross build, the programs and tests run as they are on an x86-64 kernel, as 32-bit
# programs do on a user's machine: no emulator, and no i386 libraries needed.
# Use: cmake --preset i686, or -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VOXA_CROSS_TRIPLET i686-linux-gnu)
set(VOXA_CROSS_NATIVE ON)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
