# Installation of the two programs and the Debian package built by CPack.
#
#   cmake --install build [--prefix /usr/local] [--strip]
#   cmake -P build/uninstall.cmake     (what the last `cmake --install` put there)
#   cpack --config build/CPackConfig.cmake -B build/package
#
# The package's dependencies come from the shared libraries that its programs
# link (dpkg-shlibdeps), and its programs are stripped.
include(GNUInstallDirs)
include("${PROJECT_SOURCE_DIR}/cmake/ChangelogEntries.cmake")

set(PACKAGE_NAME "voxtrail-earsentry")

install(TARGETS voxtrail earsentry RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
set(PROJECT_AUTHORS "The voxtrail and earsentry authors")
# The package's Maintainer field, and the signature of its changelog. The
# project has no address of its own yet, so the default names it without
# one; whoever publishes a package sets their own.
set(PACKAGE_MAINTAINER "${PROJECT_AUTHORS}" CACHE STRING
    "Maintainer of the Debian package, in Debian's \"Name <address>\" form")

# The latest release in CHANGELOG.md dates the manual pages.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
changelogEntries("${PROJECT_SOURCE_DIR}/CHANGELOG.md" changelog_versions changelog_dates changelog_bodies)
list(GET changelog_versions 0 CHANGELOG_VERSION)
list(GET changelog_dates 0 CHANGELOG_DATE)
if(NOT CHANGELOG_VERSION STREQUAL PROJECT_VERSION)
  message(WARNING "CHANGELOG.md's latest release is ${CHANGELOG_VERSION}, the project's version "
                  "${PROJECT_VERSION}: add a release to CHANGELOG.md.")
endif()

# The manual pages, compressed as Debian ships them (gzip -9n: no name, no
# time stamp), which man reads on every system.
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(page voxtrail.1 earsentry.1)
  configure_file("${PROJECT_SOURCE_DIR}/man/${page}.in" "${PROJECT_BINARY_DIR}/man/${page}" @ONLY)
  execute_process(COMMAND "${GZIP_PROGRAM}" -9nc "${PROJECT_BINARY_DIR}/man/${page}"
                  OUTPUT_FILE "${PROJECT_BINARY_DIR}/man/${page}.gz" RESULT_VARIABLE gzip_failed)
  if(gzip_failed)
    message(FATAL_ERROR "gzip could not compress man/${page}")
  endif()
  install(FILES "${PROJECT_BINARY_DIR}/man/${page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endforeach()

# Debian wants the licence as a machine-readable copyright file; it is made
# from LICENSE, so the two always say the same.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license_text)
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" license_body "${license_text}")
string(REGEX REPLACE "\n+$" "" license_body "${license_body}")
string(REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REPLACE "\n" "\n " license_body "${license_body}")
file(WRITE "${PROJECT_BINARY_DIR}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PACKAGE_NAME}

Files: *
Copyright: 2026 ${PROJECT_AUTHORS}
License: Expat
 ${license_body}
")

install(FILES README.md CHANGELOG.md docs/linux.md docs/figures.md docs/host.md LICENSE "${PROJECT_BINARY_DIR}/copyright"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE_NAME}")
install(DIRECTORY schema/ DESTINATION "${CMAKE_INSTALL_DATADIR}/${PACKAGE_NAME}/schema"
        FILES_MATCHING PATTERN "*.schema.json")

# What the uninstall script removes. CMake's own install_manifest.txt is
# rewritten by every installation from this build, CPack's staging included,
# which lists the package's /usr paths as if they had been installed there;
# so an installation into the system (no DESTDIR) records its files here
# instead, and one into a staging folder leaves the record as it was. This
# rule is the last, so it sees every file installed before it.
set(UNINSTALL_MANIFEST "${PROJECT_BINARY_DIR}/uninstall_manifest.txt")
configure_file(cmake/Uninstall.cmake.in "${PROJECT_BINARY_DIR}/uninstall.cmake" @ONLY)
install(CODE "
if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
  list(JOIN CMAKE_INSTALL_MANIFEST_FILES \"\\n\" installed)
  file(WRITE \"${UNINSTALL_MANIFEST}\" \"\${installed}\\n\")
endif()")

set(CPACK_PACKAGE_NAME "${PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "${PROJECT_AUTHORS}")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "who is speaking in another application, and which processes use the microphone")
# The extended description as Debian wants it: lines of at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "voxtrail reads another application's user interface through the
accessibility bus and prints who is speaking in it, one JSON line per poll.
earsentry watches the audio server and prints which processes record from
an input, one JSON line per change. Both are meant to be started by a host
application that reads their standard output.")
set(CPACK_STRIP_FILES ON)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR "DEB")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # What the programs talk to at run time: the accessibility bus and an
  # audio server. Neither is linked, so dpkg-shlibdeps cannot know them.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "at-spi2-core, pulseaudio | pipewire-pulse")
  # The package's changelog.gz, made from CHANGELOG.md once the files are
  # staged.
  set(CPACK_VOXTRAIL_CHANGELOG "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
  set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake")
else()
  set(CPACK_GENERATOR "TGZ")
endif()
include(CPack)

if(BUILD_TESTING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Builds the package from this build tree and looks inside it.
  find_program(SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  add_test(NAME package
           COMMAND "${SYSTEM_PYTHON}" -m unittest -v package_check
           WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/tests")
  set_tests_properties(package PROPERTIES
    LABELS package
    TIMEOUT 600
    FIXTURES_REQUIRED caller_home
    ENVIRONMENT "${TEST_HOME_ENVIRONMENT};BUILD_DIR=${PROJECT_BINARY_DIR};PACKAGE_NAME=${PACKAGE_NAME};PACKAGE_VERSION=${PROJECT_VERSION};PACKAGE_MAINTAINER=${PACKAGE_MAINTAINER};PYTHONDONTWRITEBYTECODE=1")
endif()
