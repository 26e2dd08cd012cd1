# CPack settings for the Debian package (cpack -G DEB).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellorin)
set(CPACK_PACKAGE_VENDOR vellorin)
set(CPACK_PACKAGE_CONTACT "vellorin maintainers <maintainers@users.noreply.c-seed-76dad552.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Galera node health answers for load balancers on port 9200")
set(CPACK_PACKAGE_DESCRIPTION
  "vellorin answers load balancers (HAProxy, keepalived, Kubernetes probes) on TCP
port 9200 whether the local Galera node may take traffic: 200 when the node
is Synced in a Primary component and ready, 503 otherwise. Every request is
one fresh check over the database's Unix socket.
.
The package installs the systemd unit but neither enables nor starts it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binary itself (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts create the system user with adduser.
#
# libmariadb3 is named again, with the oldest version the binary was tested
# with: Debian's 1:10.5.23 (bullseye), which is Connector/C 3.1.22. What
# dpkg-shlibdeps derives from the library's symbols file, ">= 3.0.19", is a
# Connector/C number, but the package is numbered after the server, with an
# epoch (1:10.11.19 is Connector/C 3.3.20, 1:11.8.9 is 3.4.10), so every
# libmariadb3 ever packaged satisfies it. Every 1:10.5 is Connector/C 3.1.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libmariadb3 (>= 1:10.5)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server, galera-4, haproxy")

# The settings file is the operator's: upgrades keep their changes.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/conffiles "${VELLORIN_ENVIRONMENT_FILE}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm
  ${CMAKE_CURRENT_BINARY_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
