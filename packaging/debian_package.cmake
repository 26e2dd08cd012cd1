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
# The revision names the Debian release the package is built on (read from
# the build system's /etc/os-release), so that one apt repository holds a
# build for each: 0.1.0-1~deb12u1 sorts before 0.1.0-1~deb13u1, and both
# before a plain 0.1.0-1. Elsewhere (testing, unstable, not Debian) it is 1.
set(VELLORIN_DEBIAN_REVISION "" CACHE STRING
  "The Debian revision of the package's version; empty: 1~deb<release>u1 of the build system")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${VELLORIN_DEBIAN_REVISION}")
if(NOT CPACK_DEBIAN_PACKAGE_RELEASE)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(os_release "")
  if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release os_release REGEX "^(ID|VERSION_ID)=")
  endif()
  if("ID=debian" IN_LIST os_release AND os_release MATCHES "VERSION_ID=\"?([0-9]+)")
    string(APPEND CPACK_DEBIAN_PACKAGE_RELEASE "~deb${CMAKE_MATCH_1}u1")
  endif()
endif()
# The package's changelog names that version and the release it is for;
# Debian's tools (apt-get changelog, lintian) read it from
# /usr/share/doc/vellorin/changelog.Debian.gz.
set(VELLORIN_DEBIAN_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(VELLORIN_DEBIAN_DISTRIBUTION unstable)
set(VELLORIN_DEBIAN_BUILT_FOR "")
if(CPACK_DEBIAN_PACKAGE_RELEASE MATCHES "~deb([0-9]+)")
  set(debian_release ${CMAKE_MATCH_1})
  set(codenames 11 bullseye 12 bookworm 13 trixie 14 forky)
  list(FIND codenames ${debian_release} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET codenames ${at} VELLORIN_DEBIAN_DISTRIBUTION)
    set(VELLORIN_DEBIAN_BUILT_FOR "\n  * Built for Debian ${debian_release} (${VELLORIN_DEBIAN_DISTRIBUTION}).")
  endif()
endif()
configure_file(debian/changelog.in changelog.Debian @ONLY)
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9n -c ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian > ${changelog}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian
  VERBATIM)
add_custom_target(vellorin_changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian reports and is meant so, each with its reason.
install(FILES debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vellorin)

set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binary itself (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Except libmariadb3's bound, which the library's symbols file gets wrong:
# it numbers symbols after Connector/C (">= 3.0.19" for the nonblocking
# calls), but the package is numbered after the server, with an epoch
# (1:10.11.19 is Connector/C 3.3.20, 1:11.8.9 is 3.4.10), so every
# libmariadb3 ever packaged satisfies it. The bound named instead is the
# oldest line the binary was tested with: Debian 11's 1:10.5 (Connector/C
# 3.1). dpkg-shlibdeps takes it from debian/shlibs.local, which CPack's run
# of it finds in its working directory (see debian_shlibs_local.cmake).
set(CPACK_VELLORIN_SHLIBS_LOCAL "libmariadb 3 libmariadb3 (>= 1:10.5)")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/debian_shlibs_local.cmake)
# The maintainer scripts create the system user with adduser, and the
# settings file with ucf.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ucf")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server, galera-4, haproxy")

# The settings file is no conffile: postinst makes it from the packaged
# default with ucf, so that an upgrade over an edited one keeps it without a
# question (dpkg would ask). The package holds every file but the settings
# file itself (the component settings, for installs without the package).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${CMAKE_PROJECT_NAME};Unspecified;/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
