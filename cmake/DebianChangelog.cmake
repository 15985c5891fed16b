# Writes the Debian package's changelog.gz from the project's CHANGELOG.md,
# signed by the package's maintainer. CPack runs it once the files to be
# packaged are staged (CPACK_PRE_BUILD_SCRIPTS), so a maintainer given to
# cpack with -D signs it as well as the control file.
#
# CHANGELOG.md: a heading "## <version> (<yyyy-mm-dd>)" per release, then one
# item per change ("- " and continuation lines indented by two blanks).

include("${CMAKE_CURRENT_LIST_DIR}/ChangelogEntries.cmake")

if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(WARNING "The package's maintainer \"${CPACK_DEBIAN_PACKAGE_MAINTAINER}\" is not in "
                  "Debian's \"Name <address>\" form: configure with -DPACKAGE_MAINTAINER=\"Name <address>\".")
endif()

changelogEntries("${CPACK_VOXTRAIL_CHANGELOG}" versions dates bodies)
set(text "")
foreach(version date body IN ZIP_LISTS versions dates bodies)
  rfc2822Date("${date}" stamp)
  string(REPLACE "<semicolon>" ";" body "${body}")
  string(APPEND text
    "${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium\n\n"
    "${body}\n"
    " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${stamp}\n\n")
endforeach()
string(REGEX REPLACE "\n+$" "\n" text "${text}")

# The DEB generator stages the files under the packaging prefix (/usr).
set(doc "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(WRITE "${doc}/changelog" "${text}")
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip could not compress ${doc}/changelog")
endif()
