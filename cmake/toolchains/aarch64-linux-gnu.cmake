# 64-bit ARMv8 (Debian arm64): g++-aarch64-linux-gnu, qemu-aarch64.
set(VANTRIX_TARGET_TRIPLE aarch64-linux-gnu)
set(VANTRIX_QEMU_NAME qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
