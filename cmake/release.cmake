# What a release carries besides the compiled code: the version in the
# binary, static linking, the Windows resources, the man page, the install
# rules and the packages. The version comes from project(VERSION) only.
set(generated ${PROJECT_BINARY_DIR}/generated)

# A copied binary tells its release: strings enable-internal-db | grep '^enable-internal-db '
configure_file(${PROJECT_SOURCE_DIR}/packaging/version.cpp.in ${generated}/version.cpp @ONLY)
target_sources(enable-internal-db PRIVATE ${generated}/version.cpp)

# --- Static linking -----------------------------------------------------------
# A release binary runs on any Linux, in any container image, with nothing
# beside it. Distributions that want it dynamic turn EIDB_STATIC off; builds
# for tests that put a library in front of the tool (LD_PRELOAD) and
# sanitizer builds stay dynamic. The .exe is static through the toolchain file,
# and so is every executable of a cross build for Linux (ARM), which the
# emulator runs without the target's libraries.
set(static_default OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT EIDB_SANITIZE
   AND (CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$" OR CMAKE_CROSSCOMPILING))
  set(static_default ON)
endif()
option(EIDB_STATIC "Link the executable statically (default: on for Linux Release and MinSizeRel, and cross builds for Linux)"
       ${static_default})
if(EIDB_STATIC AND EIDB_SANITIZE)
  message(FATAL_ERROR "EIDB_STATIC and EIDB_SANITIZE exclude each other: "
                      "the sanitizers need their shared runtime")
endif()
if(EIDB_STATIC AND NOT WIN32)
  target_link_options(enable-internal-db PRIVATE -static)
endif()

# --- Windows resources: version information and the application manifest ----
if(WIN32)
  math(EXPR EIDB_VERSION_TWEAK "0${PROJECT_VERSION_TWEAK}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/enable-internal-db.exe.manifest.in
                 ${generated}/enable-internal-db.exe.manifest @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/enable-internal-db.rc.in
                 ${generated}/enable-internal-db.rc @ONLY)
  target_sources(enable-internal-db PRIVATE ${generated}/enable-internal-db.rc)
  set_source_files_properties(${generated}/enable-internal-db.rc PROPERTIES
    OBJECT_DEPENDS ${generated}/enable-internal-db.exe.manifest)
endif()

# --- The man page, its version and date filled in ----------------------------
# The date is SOURCE_DATE_EPOCH's (see reproducible.cmake), not the build's.
string(TIMESTAMP EIDB_MAN_DATE "%Y-%m-%d" UTC)
configure_file(${PROJECT_SOURCE_DIR}/docs/enable-internal-db.1.in ${generated}/enable-internal-db.1
               @ONLY)
set(man_page ${generated}/enable-internal-db.1)
find_program(GZIP_EXECUTABLE gzip)
if(GZIP_EXECUTABLE AND NOT WIN32)
  # Made when configuring, so that `cmake --install` works on a build of the
  # tool alone; -n leaves out the name and time that gzip would record.
  if(${generated}/enable-internal-db.1 IS_NEWER_THAN ${generated}/enable-internal-db.1.gz)
    execute_process(COMMAND ${GZIP_EXECUTABLE} -n -9 -c ${generated}/enable-internal-db.1
                    OUTPUT_FILE ${generated}/enable-internal-db.1.gz COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(man_page ${generated}/enable-internal-db.1.gz)
endif()

# --- Install rules --------------------------------------------------------------
if(WIN32)
  # What the Windows zip holds: the .exe and a short README, side by side.
  # Its examples are the files tests/examples.py runs, indented to their
  # place, with CRLF line ends: NEWLINE_STYLE turns only the template's.
  foreach(example IN ITEMS enable-internal-db.bat enable-internal-db.ps1 check-download.ps1
                           look-first.bat)
    set(path ${PROJECT_SOURCE_DIR}/examples/${example})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} text)
    string(REGEX REPLACE "\n$" "" text "${text}")
    set(indent "    ")
    if(example STREQUAL "look-first.bat")
      set(indent "      ")  # inside a list item
    endif()
    string(REPLACE "\n" "\r\n${indent}" text "${indent}${text}")
    string(MAKE_C_IDENTIFIER ${example} id)
    string(TOUPPER ${id} id)
    set(EIDB_EXAMPLE_${id} "${text}")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in ${generated}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS enable-internal-db RUNTIME DESTINATION .)
  install(FILES ${generated}/README.txt DESTINATION .)
else()
  install(TARGETS enable-internal-db RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The pages the README links, in docs/ beside it as in the source, so that
  # its links and theirs back to it work where it is installed.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/reliability.md ${PROJECT_SOURCE_DIR}/docs/windows.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
endif()

# --- The .deb and the .rpm (cpack -G DEB or -G RPM in the build directory) ----
# scripts/release.sh makes them, the tarball (named CPACK_PACKAGE_FILE_NAME)
# and the Windows zip, reproducibly.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(EIDB_PACKAGE_CONTACT "enable-internal-db maintainers <maintainers@example.invalid>"
      CACHE STRING "Maintainer field of the .deb")
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" arch)
  set(deb_arch ${arch})
  set(rpm_arch ${arch})
  if(arch STREQUAL "x86_64")
    set(deb_arch amd64)
  elseif(arch STREQUAL "aarch64")
    set(deb_arch arm64)
  elseif(arch STREQUAL "arm")
    # Debian's armhf: ARMv7 with hardware floating point, as the tarball says.
    set(deb_arch armhf)
    set(rpm_arch armv7hl)
    set(arch armv7)
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_PACKAGE_DESCRIPTION
      "Run beside the companion's conf/ directory, it switches the first 'InternalDB:' section with 'Enabled: false' in ../conf/tolvane.yml to 'Enabled: true', leaving every other byte as it was. Any argument but --help and --version is ignored.")
  set(CPACK_PACKAGE_CONTACT "${EIDB_PACKAGE_CONTACT}")
  set(CPACK_STRIP_FILES ON)
  # The tarball's name and the machine as Debian and Docker's TARGETARCH
  # name it, for the tests of the Dockerfile example too.
  set(EIDB_TARBALL ${PROJECT_NAME}-${PROJECT_VERSION}-linux-${arch})
  set(EIDB_DEB_ARCH ${deb_arch})
  set(CPACK_PACKAGE_FILE_NAME ${EIDB_TARBALL})
  set(CPACK_DEBIAN_FILE_NAME ${PROJECT_NAME}_${PROJECT_VERSION}_${deb_arch}.deb)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  if(NOT EIDB_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()

  # The .rpm: the same files under /usr. No license has been granted yet
  # (the repository has none), and the field says so rather than name one.
  set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-not-yet-licensed")
  set(CPACK_RPM_PACKAGE_RELEASE 1)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${rpm_arch})
  set(CPACK_RPM_FILE_NAME
      ${PROJECT_NAME}-${PROJECT_VERSION}-${CPACK_RPM_PACKAGE_RELEASE}.${rpm_arch}.rpm)
  set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
  set(CPACK_RPM_PACKAGE_VENDOR "enable-internal-db maintainers")
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  # Installed where it says, not relocated with --prefix: the man page too.
  set(CPACK_PACKAGE_RELOCATABLE OFF)
  # rpm -q --changelog: one entry for this release, dated like the man page;
  # the changes themselves are in CHANGELOG.md beside the README.
  string(TIMESTAMP rpm_changelog_date "%a %b %d %Y" UTC)
  file(CONFIGURE OUTPUT ${generated}/rpm-changelog CONTENT
"* ${rpm_changelog_date} ${EIDB_PACKAGE_CONTACT} - ${PROJECT_VERSION}-${CPACK_RPM_PACKAGE_RELEASE}
- Release ${PROJECT_VERSION}: see /usr/${CMAKE_INSTALL_DOCDIR}/CHANGELOG.md
")
  set(CPACK_RPM_CHANGELOG_FILE ${generated}/rpm-changelog)
  # xz: every rpm in use reads it, zstd not the older ones.
  set(CPACK_RPM_COMPRESSION_TYPE xz)
  # The man page directories belong to the system (the filesystem package),
  # not to this one.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
  # CPack has stripped the binary with the target's strip; rpmbuild's own
  # steps would run the build machine's strip on an ARM binary.
  set(CPACK_RPM_SPEC_INSTALL_POST /bin/true)
  # Reproducible: the build time is SOURCE_DATE_EPOCH's, no file is newer
  # than it, the build host is a fixed name, and no /usr/lib/.build-id
  # links are added (they would be files of a package that needs none).
  string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE
    "%define use_source_date_epoch_as_buildtime 1"
    "%define clamp_mtime_to_source_date_epoch 1"
    "%define _buildhost reproducible"
    "%define _build_id_links none")

  # Same modes and dates on every staged file, whatever the builder's umask.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack-stage.cmake)
  set(CPACK_EIDB_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  include(CPack)
endif()
