# Release builds are bit-for-bit reproducible: the same commit built from two
# checkouts at different paths gives the same executables, so anyone can
# check a published package against the source.
#
# Paths: the source and build directories are mapped to fixed names in
# anything the compiler writes (__FILE__, debug information). Only in
# Release and MinSizeRel: everyday builds keep real paths for debuggers.
# The build directory comes last so that it wins when it lies inside the
# source tree.
set(release_cxx "$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:Release,MinSizeRel>>")
add_compile_options(
  "$<${release_cxx}:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>"
  "$<${release_cxx}:-ffile-prefix-map=${CMAKE_BINARY_DIR}=build>")

if(WIN32)
  # A PE header holds a link time by default.
  add_link_options(-Wl,--no-insert-timestamp)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The build id is a hash of the contents, so it is the same for the same
  # bytes; said explicitly rather than left to the compiler's defaults.
  add_link_options(-Wl,--build-id=sha1)
endif()

# Dates that end up in artefacts (the man page) come from SOURCE_DATE_EPOCH:
# the release script sets it to the last commit's time. Without it, a git
# checkout still gets its last commit's time, so that the man page's date
# does not change with the day it was built.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    endif()
  endif()
endif()
