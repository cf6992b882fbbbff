# 32-bit ARMv7, hard float (Debian armhf): g++-arm-linux-gnueabihf, qemu-arm.
set(VANTRIX_TARGET_TRIPLE arm-linux-gnueabihf)
set(VANTRIX_QEMU_NAME qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
