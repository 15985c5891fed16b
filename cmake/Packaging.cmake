# Installation of the two programs and the Debian package built by CPack.
#
#   cmake --install build [--prefix /usr/local] [--strip]
#   cpack --config build/CPackConfig.cmake -B build/package
#
# The package's dependencies come from the shared libraries that its programs
# link (dpkg-shlibdeps), and its programs are stripped.
include(GNUInstallDirs)

set(PACKAGE_NAME "voxtrail-earsentry")

install(TARGETS voxtrail earsentry RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
set(PROJECT_AUTHORS "The voxtrail and earsentry authors")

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

install(FILES README.md docs/linux.md LICENSE "${PROJECT_BINARY_DIR}/copyright"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE_NAME}")
install(DIRECTORY schema/ DESTINATION "${CMAKE_INSTALL_DATADIR}/${PACKAGE_NAME}/schema"
        FILES_MATCHING PATTERN "*.schema.json")

set(CPACK_PACKAGE_NAME "${PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "${PROJECT_AUTHORS}")
set(CPACK_PACKAGE_CONTACT "${PROJECT_AUTHORS}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PROJECT_AUTHORS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "who is speaking in another application, and which processes use the microphone")
set(CPACK_PACKAGE_DESCRIPTION
    "voxtrail reads another application's user interface through the accessibility bus and prints \
who is speaking in it, one JSON line per poll. earsentry watches the audio server and prints which \
processes record from an input, one JSON line per change. Both are meant to be started by a host \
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
    ENVIRONMENT "BUILD_DIR=${PROJECT_BINARY_DIR};PACKAGE_NAME=${PACKAGE_NAME};PACKAGE_VERSION=${PROJECT_VERSION};PYTHONDONTWRITEBYTECODE=1")
endif()
