# The companion client kivanectl, the install rules and the Debian package.
#
#   cmake --install build --prefix /usr/local        install from a build
#   cd build && cpack                                 kivaned_<version>_<arch>.deb

include(GNUInstallDirs)

# The client: its logic is a small library so that tests can link it.
add_library(kivanectl_client STATIC src/kivanectl/client.cc)
target_link_libraries(kivanectl_client PUBLIC kivane)
add_executable(kivanectl src/kivanectl/main.cc)
target_link_libraries(kivanectl PRIVATE kivanectl_client)

# The unit names the daemon where it is installed. The prefix is known only at
# install time: cpack installs under /usr, cmake --install under --prefix.
set(KIVANE_UNIT ${CMAKE_BINARY_DIR}/packaging/kivaned.service)
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/kivaned.service.in\" unit)
  string(REPLACE \"@KIVANE_SBINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\" unit \"\${unit}\")
  file(WRITE \"${KIVANE_UNIT}\" \"\${unit}\")
")

# Man pages, compressed as Debian installs them.
find_program(KIVANE_GZIP gzip REQUIRED)
set(KIVANE_MAN_PAGES kivaned.8 kivanectl.1)
set(KIVANE_MAN_OUTPUTS)
foreach(page IN LISTS KIVANE_MAN_PAGES)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${KIVANE_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/man/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}
    VERBATIM)
  list(APPEND KIVANE_MAN_OUTPUTS ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(kivane_man ALL DEPENDS ${KIVANE_MAN_OUTPUTS})

install(TARGETS kivaned RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS kivanectl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# systemd looks in <prefix>/lib for both /usr and /usr/local.
install(FILES ${KIVANE_UNIT} DESTINATION lib/systemd/system)
install(FILES packaging/kivane.conf DESTINATION lib/sysusers.d)
install(FILES ${CMAKE_BINARY_DIR}/man/kivaned.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_BINARY_DIR}/man/kivanectl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/kivanectl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kivanectl)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package.
set(KIVANE_PACKAGE_MAINTAINER "kivaned maintainers <root@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivaned)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KIVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network configuration helper for an unprivileged VPN client")
set(CPACK_PACKAGE_DESCRIPTION
    "kivaned runs as root and carries out network configuration for members of
the group kivane over the Unix socket /run/kivane/helper.sock: a TUN device
and its tunnel engine, DNS through resolvectl or /etc/resolv.conf, a kill
switch and managed rules in the nftables table inet kivane, links, addresses
and routes. kivanectl sends it requests from the command line and puts a
machine back after a VPN client died (kivanectl recover).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, nftables, procps")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
