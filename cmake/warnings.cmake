# Every target links project_warnings; CI turns warnings into errors with
# -DEIDB_WARNINGS_AS_ERRORS=ON.
option(EIDB_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_library(project_warnings INTERFACE)
if(MSVC)
  target_compile_options(project_warnings INTERFACE /W4 $<$<BOOL:${EIDB_WARNINGS_AS_ERRORS}>:/WX>)
else()
  target_compile_options(project_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
    $<$<BOOL:${EIDB_WARNINGS_AS_ERRORS}>:-Werror>)
endif()
