# Install rules and the Debian package (CPack's DEB generator); included from the top
# CMakeLists.txt. `cmake --install <build>` installs the program, its documentation and the
# operator files below; scripts/package.sh builds and checks vesk_<version>_<arch>.deb.
include(GNUInstallDirs)

set(VESK_PACKAGE_MAINTAINER "vesk developers <vesk@orvane.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# Compressed with gzip -9n, as Debian wants its documentation: no name or time in the header.
find_program(VESK_GZIP gzip)
set(VESK_PKG_DIR ${CMAKE_BINARY_DIR}/packaging)
string(TIMESTAMP VESK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)  # honours SOURCE_DATE_EPOCH
set(VESK_MAINTAINER ${VESK_PACKAGE_MAINTAINER})
configure_file(${CMAKE_SOURCE_DIR}/contrib/debian/changelog.in ${VESK_PKG_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${VESK_PKG_DIR}/changelog.gz ${VESK_PKG_DIR}/vesk.1.gz
  COMMAND ${VESK_GZIP} -9nc ${VESK_PKG_DIR}/changelog > ${VESK_PKG_DIR}/changelog.gz
  COMMAND ${VESK_GZIP} -9nc ${CMAKE_SOURCE_DIR}/contrib/debian/vesk.1 > ${VESK_PKG_DIR}/vesk.1.gz
  DEPENDS ${VESK_PKG_DIR}/changelog ${CMAKE_SOURCE_DIR}/contrib/debian/vesk.1
  COMMENT "Compressing the changelog and the manual page")
add_custom_target(vesk_package_docs ALL DEPENDS ${VESK_PKG_DIR}/changelog.gz ${VESK_PKG_DIR}/vesk.1.gz)

install(TARGETS vesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VESK_PKG_DIR}/vesk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md contrib/debian/copyright ${VESK_PKG_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vesk)
install(FILES tmpl/vesk.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vesk/examples)
install(FILES contrib/prometheus/vesk.rules.yml contrib/prometheus/vesk.rules.test.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vesk/prometheus)
install(FILES contrib/grafana/vesk.json DESTINATION ${CMAKE_INSTALL_DATADIR}/vesk/grafana)
# logrotate reads /etc/logrotate.d only, whatever the installation prefix.
install(FILES contrib/logrotate/vesk DESTINATION /etc/logrotate.d)
# The packaged service and its extra arguments (absolute paths, whatever the prefix, as for
# logrotate); the maintainer scripts enable, start, restart and stop it.
install(FILES contrib/systemd/vesk.service DESTINATION /lib/systemd/system)
install(FILES contrib/systemd/vesk.default DESTINATION /etc/default RENAME vesk)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VERSION ${VESK_VERSION})
set(CPACK_PACKAGE_CONTACT ${VESK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # vesk_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VESK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# logrotate rotates the log; procps's pkill signals an agent that runs without the service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate, procps")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "agent that keeps local folders copied into OpenStack Swift
vesk watches local folders and uploads every new or changed file to a
container of an OpenStack Swift cluster, as a single object, a Static Large
Object or deduplicated chunks. At an interval it compares each folder with
its container and uploads what is missing or different; in archive mode it
deletes local files a set time after their upload.

It runs unattended as the shipped systemd service, which starts once
`vesk config` has written /etc/vesk/vesk.conf (extra arguments in
/etc/default/vesk), or as a System V service (vesk service install). It
writes one log file, which the shipped logrotate configuration rotates, and
serves its counters to Prometheus. Alerting rules and a Grafana dashboard
are in /usr/share/vesk.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
file(WRITE ${VESK_PKG_DIR}/conffiles "/etc/default/vesk\n/etc/logrotate.d/vesk\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VESK_PKG_DIR}/conffiles
    ${CMAKE_SOURCE_DIR}/contrib/debian/postinst
    ${CMAKE_SOURCE_DIR}/contrib/debian/prerm
    ${CMAKE_SOURCE_DIR}/contrib/debian/postrm)
include(CPack)
