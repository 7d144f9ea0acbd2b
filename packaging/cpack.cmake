# Two .deb files from the components "agent" and "service" (cpack -G DEB).

set(zolt_maintainer "Quenmora-ZOLT developers <maintainers@quenmora-zolt.example>")

# Debian wants a changelog in each package's documentation folder.
foreach(package quenmora-zolt-agent quenmora-zolt-service)
  set(log ${CMAKE_CURRENT_BINARY_DIR}/changelog/${package}/changelog)
  set(version ${PROJECT_VERSION})
  set(maintainer ${zolt_maintainer})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/changelog.in ${log} @ONLY)
  add_custom_command(
    OUTPUT ${log}.gz
    COMMAND ${ZOLT_GZIP} -9nkf ${log}
    DEPENDS ${log}
    VERBATIM)
  add_custom_target(zolt_changelog_${package} ALL DEPENDS ${log}.gz)
endforeach()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog/quenmora-zolt-agent/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quenmora-zolt-agent COMPONENT agent)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog/quenmora-zolt-service/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quenmora-zolt-service COMPONENT service)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenmora-zolt-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${zolt_maintainer})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL agent service)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME quenmora-zolt-agent)
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION utils)
# libcurl is loaded when the agent first talks to the panel service and libzip when it first
# opens a panel zip, both out of dpkg-shlibdeps' sight.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "libcurl4, libzip4")
set(CPACK_COMPONENT_AGENT_DESCRIPTION
  "button panel on a tablet or phone for this PC
The agent hosts a panel website for a tablet or phone on the local network.
Each button of the panel sends a short command; the agent plays the keys and
mouse steps of the matching macro as real input into the program that has the
focus (through the X server's XTest extension), or starts a command line, and
answers the tablet. Panels are zip files, hosted from this PC or picked from
the catalog of a panel service.

This package holds the desktop program, its demo panel and a systemd user unit
for hosting a panel without a window.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME quenmora-zolt-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser")
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
  "account and community panel service for Quenmora-ZOLT agents
The service keeps accounts, a catalog of panels, uploads in parts and review
votes for a group of Quenmora-ZOLT agents, over HTTPS, on SQLite or on a
PostgreSQL database that several instances share.

This package runs it as a systemd system service under its own system user,
with its data in /var/lib/quenmora-zolt-service and its options in
/etc/quenmora-zolt-service/service.conf.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/service/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/service/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/service/postrm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/service/conffiles)

include(CPack)
