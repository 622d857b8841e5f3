# On 32-bit Linux (armhf) off_t and time_t are 32 bits unless asked
# otherwise: a file past 2 GiB could not even be looked at, and a
# modification time past January 2038 would wrap. glibc 2.34 and later give
# 64-bit time only together with 64-bit offsets. Nothing changes on 64-bit
# systems, where both are 64 bits already.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()
