# 32-bit ARMv7, hard float (Debian armhf): g++-arm-linux-gnueabihf, qemu-arm.
set(VANTRIX_TARGET_TRIPLE arm-linux-gnueabihf)
set(VANTRIX_QEMU_NAME qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
# Every program built with this file gets a 64-bit time_t and file offset,
# as the library has: its own time_t, gmtime_r, timegm, stat and the like
# then hold past 2038-01-19 too. (The library's interface has no time_t, so
# a program built without them still calls it correctly.)
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
