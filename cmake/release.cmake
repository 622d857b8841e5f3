# What a release carries besides the compiled code: the version in the
# binary, static linking, the Windows resources, the man page, the install
# rules and the packages. The version comes from project(VERSION) only.
set(generated ${PROJECT_BINARY_DIR}/generated)

# Who holds the copyright, for --version, the .exe's version information,
# the copyright file and the packages. No licence has been granted yet.
set(EIDB_COPYRIGHT_HOLDER "enable-internal-db maintainers")
set(EIDB_COPYRIGHT "Copyright ${EIDB_RELEASE_YEAR} ${EIDB_COPYRIGHT_HOLDER}")
set(EIDB_PACKAGE_CONTACT "${EIDB_COPYRIGHT_HOLDER} <maintainers@example.invalid>"
    CACHE STRING "Maintainer of the .deb and packager of the .rpm")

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
# A release binary leaves out the compilers' and linker's names (.comment),
# which every object of the static C and C++ libraries adds; strip keeps them.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$"
   AND CMAKE_OBJCOPY)
  add_custom_command(TARGET enable-internal-db POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:enable-internal-db> VERBATIM)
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
# The date is the release's (see reproducible.cmake), not the build's.
set(EIDB_MAN_DATE ${EIDB_RELEASE_DATE})
configure_file(${PROJECT_SOURCE_DIR}/docs/enable-internal-db.1.in ${generated}/enable-internal-db.1
               @ONLY)
set(man_page ${generated}/enable-internal-db.1)
find_program(GZIP_EXECUTABLE gzip)
# FILE.gz beside FILE, made when configuring, so that `cmake --install` works
# on a build of the tool alone; -n leaves out the name and time that gzip
# would record.
function(eidb_gzip file)
  if(${file} IS_NEWER_THAN ${file}.gz)
    execute_process(COMMAND ${GZIP_EXECUTABLE} -n -9 -c ${file} OUTPUT_FILE ${file}.gz
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endfunction()
if(GZIP_EXECUTABLE AND NOT WIN32)
  eidb_gzip(${generated}/enable-internal-db.1)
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
  # Who holds the copyright and under which terms, in Debian's
  # machine-readable form, which every package and the tarball carry.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${generated}/copyright @ONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${generated}/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The pages the README links, in docs/ beside it as in the source, so that
  # its links and theirs back to it work where it is installed; and the
  # examples, whole, which the man page names by their installed path.
  set(pages building examples performance reliability security windows)
  list(TRANSFORM pages PREPEND ${PROJECT_SOURCE_DIR}/docs/)
  list(TRANSFORM pages APPEND .md)
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

# --- The .deb and the .rpm (cpack -G DEB or -G RPM in the build directory) ----
# scripts/release.sh makes them, the tarball (named CPACK_PACKAGE_FILE_NAME)
# and the Windows zip, reproducibly.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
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
  # Lines of at most 79 characters, as both formats want them.
  string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Run from the directory beside the companion application's conf/ directory,"
    "enable-internal-db switches the first 'InternalDB:' line followed by"
    "'  Enabled: false' in ../conf/tolvane.yml to '  Enabled: true'. Every other"
    "byte of the file stays as it was: comments, key order, indentation, line"
    "ends. The new text goes to a hidden copy that is flushed to disk and"
    "renamed over the file, so the file holds the old bytes or the new ones,"
    "never less; a change another program makes meanwhile wins. Status 0 says"
    "that the file was written back, not that anything was switched: the man"
    "page shows how to check. The binary is static and needs no libraries.")
  set(CPACK_PACKAGE_CONTACT "${EIDB_PACKAGE_CONTACT}")
  set(CPACK_PACKAGE_VENDOR "${EIDB_COPYRIGHT_HOLDER}")
  set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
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
  set(CPACK_RPM_PACKAGE_VENDOR "${EIDB_COPYRIGHT_HOLDER}")
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  # Installed where it says, not relocated with --prefix: the man page too.
  set(CPACK_PACKAGE_RELOCATABLE OFF)
  # rpm -q --changelog: one entry for this release, dated like the man page;
  # the changes themselves are in CHANGELOG.md beside the README.
  eidb_release_date(rpm_changelog_date "%a %b %d %Y")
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
    "%define _build_id_links none"
    "%define packager ${EIDB_PACKAGE_CONTACT}")

  # The .deb's own files: the changelog a native package has (Debian's
  # form, one entry pointing at CHANGELOG.md), and the lintian findings that
  # follow from the design, each with its reason. cpack-stage.cmake adds
  # them to the .deb alone.
  eidb_release_date(deb_changelog_date "%a, %d %b %Y %H:%M:%S +0000")
  file(CONFIGURE OUTPUT ${generated}/deb/changelog CONTENT
"${PROJECT_NAME} (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}: see /usr/${CMAKE_INSTALL_DOCDIR}/CHANGELOG.md.

 -- ${EIDB_PACKAGE_CONTACT}  ${deb_changelog_date}
")
  eidb_gzip(${generated}/deb/changelog)
  set(CPACK_EIDB_DEB_FILES
      "${generated}/deb/changelog.gz=usr/share/doc/${PROJECT_NAME}/changelog.gz"
      "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides=usr/share/lintian/overrides/${PROJECT_NAME}")

  # Same modes and dates on every staged file, whatever the builder's umask.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack-stage.cmake)
  set(CPACK_EIDB_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  include(CPack)
endif()
