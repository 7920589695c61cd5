# What the Linux cross builds share; included by linux-<processor>.cmake, which sets
# VOXA_CROSS_TRIPLET (Debian's name for the target, as in g++-<triplet>), VOXA_QEMU (the
# qemu-user program for it) and CMAKE_SYSTEM_PROCESSOR. The programs and tests run under qemu-user,
# as the Windows build's run under Wine.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${VOXA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VOXA_CROSS_TRIPLET}-g++)

set(VOXA_CROSS_SYSROOT /usr/${VOXA_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${VOXA_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked: programs that run on any board of the kind, whatever its C++ library, and
# under qemu-user without -L, whose sysroot would also stand in for the "/" that the programs
# open when they walk a path one directory at a time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(NOT VOXA_CROSS_NATIVE)
  find_program(VOXA_QEMU_PROGRAM ${VOXA_QEMU})
  if(VOXA_QEMU_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VOXA_QEMU_PROGRAM})
  endif()
endif()
