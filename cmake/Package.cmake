# What `cmake --install` puts where, and the Debian package that CPack makes of it
# (`make install`, `make deb`). Paths below the prefix are relative, so that
# `cmake --install --prefix P` and the package (prefix /usr) each get their own; the
# configuration file and the systemd unit name paths, so cmake/InstallGen.cmake writes
# them at install time for the prefix actually used.

# The GUI is built outside CMake (scripts/gui-build, with npm); its output directory is
# what gets installed. `make install` and `make deb` build it there first, the tests
# build it there too (tests/gui).
set(VANTRELD_GUI_DIR "${PROJECT_BINARY_DIR}/ui" CACHE PATH
    "directory of the built web GUI (scripts/gui-build's output) that install() takes")

# Installing (and CPack, which installs first) builds nothing: `make install` and
# `make deb` build the binary first, and the package test packages the test tree as
# `make test` built it, rather than building all of its test programs again inside a test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(CODE "set(VANTRELD_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
set(VANTRELD_GUI_DIR \"${VANTRELD_GUI_DIR}\")
set(VANTRELD_GEN_DIR \"${PROJECT_BINARY_DIR}/install-gen\")
include(\"${PROJECT_SOURCE_DIR}/cmake/InstallGen.cmake\")")
install(TARGETS vantreld RUNTIME DESTINATION bin)
# .source is gui-build's record of what it built from; VERSION is served (/api/version).
install(DIRECTORY "${VANTRELD_GUI_DIR}/" DESTINATION share/vantreld/ui PATTERN .source EXCLUDE)

# The package. CPack stages it with `DESTDIR=<staging dir>` and the prefix /usr, the
# same install as `make install DESTDIR=... PREFIX=/usr`, so the configuration goes to
# /etc/vantreld.
if(NOT VANTRELD_BUILD_NUMBER MATCHES "^[0-9]+$")
  message(FATAL_ERROR "VANTRELD_BUILD_NUMBER must be a number (it starts the package version): '${VANTRELD_BUILD_NUMBER}'")
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantreld)
# The version text of `vantreld -version` without its "V": 21.bc47157.
set(CPACK_PACKAGE_VERSION "${VANTRELD_BUILD_NUMBER}.${VANTRELD_REVISION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "collects and browses records of API calls")
set(CPACK_PACKAGE_DESCRIPTION
    "vantreld stores records of the API calls that other services serve in MySQL or MariaDB\nand lets people browse, filter and follow them through a JSON query API and a web GUI.")
if(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "vantreld maintainers <root@localhost>")
endif()
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared libraries from dpkg-shlibdeps; besides them the maintainer scripts need
# adduser, and logins verify the user-management service against the system's CAs. The
# database may run on another machine, so a local server is only suggested.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server (>= 1:10.6)")
set(pkgdir "${PROJECT_SOURCE_DIR}/packaging/deb")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${pkgdir}/conffiles;${pkgdir}/postinst;${pkgdir}/prerm;${pkgdir}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
