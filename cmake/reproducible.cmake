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

# Every date a release shows or stamps (the man page, the package
# changelogs, the copyright year, each packaged file's time) is its
# version's date in CHANGELOG.md: "## [VERSION] - YYYY-MM-DD". A version
# without an entry there has no date, and is not built.
file(STRINGS ${CMAKE_SOURCE_DIR}/CHANGELOG.md release_heading
     REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
if(NOT release_heading MATCHES " - (([0-9]+)-0*([0-9]+)-0*([0-9]+))$")
  message(FATAL_ERROR "CHANGELOG.md has no entry \"## [${PROJECT_VERSION}] - YYYY-MM-DD\" "
                      "for project(VERSION)")
endif()
set(EIDB_RELEASE_DATE ${CMAKE_MATCH_1})
set(EIDB_RELEASE_YEAR ${CMAKE_MATCH_2})
# Its midnight UTC in seconds since 1970 (the days from the civil date).
set(y ${CMAKE_MATCH_2})
set(m ${CMAKE_MATCH_3})
set(d ${CMAKE_MATCH_4})
if(m LESS_EQUAL 2)
  math(EXPR y "${y} - 1")
  math(EXPR m "${m} + 9")
else()
  math(EXPR m "${m} - 3")
endif()
math(EXPR EIDB_RELEASE_EPOCH
     "((${y} / 400) * 146097 + (${y} % 400) * 365 + (${y} % 400) / 4 - (${y} % 400) / 100
       + (153 * ${m} + 2) / 5 + ${d} - 1 - 719468) * 86400")

# Files' times come from SOURCE_DATE_EPOCH where the builder sets it (the
# release script sets it to the same date); otherwise from the release date,
# so that no date changes with the day of the build.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${EIDB_RELEASE_EPOCH})
endif()

# DATE in FORMAT (string(TIMESTAMP)'s), UTC.
function(eidb_release_date out format)
  set(builder_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${EIDB_RELEASE_EPOCH})
  string(TIMESTAMP date "${format}" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${builder_epoch}")
  set(${out} "${date}" PARENT_SCOPE)
endfunction()
