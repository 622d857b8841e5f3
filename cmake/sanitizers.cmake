# The sanitize preset builds with AddressSanitizer and UndefinedBehaviorSanitizer;
# any report ends the process with an error, so a test that meets one fails.
option(EIDB_SANITIZE "Build with -fsanitize=address,undefined" OFF)

add_library(project_sanitizers INTERFACE)
if(EIDB_SANITIZE)
  set(sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(project_sanitizers INTERFACE ${sanitizer_flags})
  target_link_options(project_sanitizers INTERFACE ${sanitizer_flags})
endif()
