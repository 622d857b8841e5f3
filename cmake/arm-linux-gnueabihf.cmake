# Cross-compiles for 32-bit ARM Linux with hardware floating point (ARMv7,
# Raspberry Pi OS 32-bit) with Debian's g++-arm-linux-gnueabihf; tests run
# under qemu-arm-static.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(EIDB_CROSS_TRIPLE arm-linux-gnueabihf)
set(EIDB_QEMU_NAME qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
