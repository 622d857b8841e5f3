# Shared by the Linux cross toolchains: set EIDB_CROSS_TRIPLE (Debian's
# g++-TRIPLE package) and CMAKE_SYSTEM_PROCESSOR, then include this file.
# The tests run under qemu-user, named explicitly rather than left to
# binfmt_misc, which a container may not have.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${EIDB_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${EIDB_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${EIDB_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable, the tests' too, is static: the emulator then needs no
# dynamic loader and libraries of the target's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(EIDB_QEMU NAMES ${EIDB_QEMU_NAME})
if(EIDB_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EIDB_QEMU})
endif()
