# Cross build for big-endian IBM Z Linux (s390x) with Debian's g++-s390x-linux-gnu, linked
# statically; the programs and tests run under qemu-s390x (Debian's qemu-user).
# Use: cmake --preset s390x, or -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VOXA_CROSS_TRIPLET s390x-linux-gnu)
set(VOXA_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
