# Shared part of the cross toolchain files: Debian's cross compiler for
# VANTRIX_TARGET_TRIPLE, its C library under /usr/<triple>, and qemu-user as
# the emulator through which ctest runs every test binary.
#
# The emulator command sets QEMU_LD_PREFIX rather than passing -L, so that a
# test binary that re-executes itself (GoogleTest's threadsafe death tests)
# keeps finding the target's C library; VANTRIX_EMULATOR names the emulator
# to such a child and tells the tests that they run under emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VANTRIX_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VANTRIX_TARGET_TRIPLE}-g++)

set(VANTRIX_TARGET_ROOT /usr/${VANTRIX_TARGET_TRIPLE})
# Appended, not set: a consumer build adds its staging tree on the command line.
if(NOT VANTRIX_TARGET_ROOT IN_LIST CMAKE_FIND_ROOT_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VANTRIX_TARGET_ROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VANTRIX_QEMU ${VANTRIX_QEMU_NAME})
if(VANTRIX_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env QEMU_LD_PREFIX=${VANTRIX_TARGET_ROOT} VANTRIX_EMULATOR=${VANTRIX_QEMU}
      ${VANTRIX_QEMU})
endif()
