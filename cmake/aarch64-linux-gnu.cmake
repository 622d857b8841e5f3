# Cross-compiles for 64-bit ARM Linux (Graviton, Ampere, Raspberry Pi OS
# 64-bit) with Debian's g++-aarch64-linux-gnu; tests run under
# qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(EIDB_CROSS_TRIPLE aarch64-linux-gnu)
set(EIDB_QEMU_NAME qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
