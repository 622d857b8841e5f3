# Run by CPack between staging the files and packing them, so that a package
# made by hand is like one made by scripts/release.sh: directories and files
# readable by all, writable by the owner only, whatever the builder's umask;
# dates from SOURCE_DATE_EPOCH (the configure-time one when cpack's
# environment has none), which the .deb generator uses for every member. The
# .rpm keeps each file's own time, so every staged file gets that date too: a
# checkout's files are as old as the checkout, not as the commit.

# First the .deb's own files (CPACK_EIDB_DEB_FILES: SOURCE=PATH in the
# package), so that they get the same modes and dates.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(entry IN LISTS CPACK_EIDB_DEB_FILES)
    string(REGEX MATCH "^([^=]+)=(.+)$" _ "${entry}")
    set(to "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${CMAKE_MATCH_2}")
    get_filename_component(dir "${to}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(COPY_FILE "${CMAKE_MATCH_1}" "${to}")
  endforeach()
endif()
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
