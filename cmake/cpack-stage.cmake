# Run by CPack between staging the files and packing them, so that a package
# made by hand is like one made by scripts/release.sh: directories and files
# readable by all, writable by the owner only, whatever the builder's umask;
# dates from SOURCE_DATE_EPOCH (the configure-time one when cpack's
# environment has none), which the .deb generator uses for every member. The
# .rpm keeps each file's own time, so every staged file gets that date too: a
# checkout's files are as old as the checkout, not as the commit.
execute_process(COMMAND chmod -R u+rwX,go+rX,go-w "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
                COMMAND_ERROR_IS_FATAL ANY)
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "" AND NOT "${CPACK_EIDB_SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_EIDB_SOURCE_DATE_EPOCH}")
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec
                          touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
