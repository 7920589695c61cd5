# Cross build for 32-bit ARM Linux (armhf) with Debian's g++-arm-linux-gnueabihf, linked statically;
# the programs and tests run under qemu-arm (Debian's qemu-user).
# Use: cmake --preset armhf, or -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VOXA_CROSS_TRIPLET arm-linux-gnueabihf)
set(VOXA_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
