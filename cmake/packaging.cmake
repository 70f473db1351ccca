# The Debian package: `cpack -G DEB` in a release build tree writes
# tavrin_<version>_amd64.deb with the binary in /usr/bin, the systemd unit in
# /lib/systemd/system, /etc/tavrin/tavrin.env as a configuration file (kept
# across upgrades when edited) and the documentation in /usr/share/doc/tavrin.
# Dependencies come from the shared libraries the binary links (dpkg-shlibdeps).
#
# The unit, the settings file, the copyright and the changelog go into the
# "debian" install component, which a plain `cmake --install` leaves out: it
# would otherwise write into /etc and /lib whatever prefix it was given.

set(debianDir ${PROJECT_SOURCE_DIR}/cmake/debian)
set(debianStage ${PROJECT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${debianStage})

# The changelog's newest entry must name the version being packaged.
file(STRINGS ${debianDir}/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^tavrin \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog does not start with version ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${debianDir}/changelog)
execute_process(COMMAND gzip -9 -n -c ${debianDir}/changelog
                OUTPUT_FILE ${debianStage}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmd/tavrin/tavrin.1)
execute_process(COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/cmd/tavrin/tavrin.1
                OUTPUT_FILE ${debianStage}/tavrin.1.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${debianStage}/tavrin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The shipped unit starts the binary where the package puts it, /usr/bin.
install(FILES deploy/tavrin.service DESTINATION /lib/systemd/system
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES deploy/tavrin.env DESTINATION /etc/tavrin COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${debianDir}/copyright ${debianStage}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VENDOR "tavrin developers")
set(CPACK_PACKAGE_CONTACT "tavrin developers <tavrin@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "tavrin opens one session with an MCP (Model Context Protocol) server that
models self-hosted infrastructure, then serves a small HTTP API on which
scripts, chat front ends and agents post a plain-language question or a
direct tool call and get one normalised JSON envelope back.
.
It runs one event loop per core and keeps no state on disk. The systemd unit
reads its settings from /etc/tavrin/tavrin.env.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debianDir}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
