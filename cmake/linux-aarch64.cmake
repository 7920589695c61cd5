# Cross build for 64-bit ARM Linux (arm64) with Debian's g++-aarch64-linux-gnu, linked statically;
# the programs and tests run under qemu-aarch64 (Debian's qemu-user).
# Use: cmake --preset aarch64, or -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VOXA_CROSS_TRIPLET aarch64-linux-gnu)
set(VOXA_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
