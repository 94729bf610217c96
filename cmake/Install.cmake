# Installation the Debian way: the driver in the multiarch ODBC folder, the
# programs in bin/ and sbin/, templates under share/quorvane/, the systemd
# unit; CPack builds a .deb whose maintainer scripts register the driver and
# the service (quorvanecfg /Register) and undo it on removal.
#
#   cmake -S . -B build/pkg -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DQUORVANE_BUILD_TESTS=OFF
#   cmake --build build/pkg && (cd build/pkg && cpack -G DEB)
include(GNUInstallDirs)

set(QUORVANE_DRIVER_DIR ${CMAKE_INSTALL_LIBDIR}/odbc)
set(QUORVANE_SHARE_DIR_REL ${CMAKE_INSTALL_DATADIR}/quorvane)
set(QUORVANE_DRIVER_BINARY ${CMAKE_INSTALL_FULL_LIBDIR}/odbc/libksquorvane.so)
set(QUORVANE_SERVICE_BINARY ${CMAKE_INSTALL_FULL_SBINDIR}/ksqvservice)
set(QUORVANE_CFG_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/quorvanecfg)
set(QUORVANE_SHARE_DIR ${CMAKE_INSTALL_FULL_DATADIR}/quorvane)
# The unit goes where the distribution keeps package units.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUORVANE_UNIT_DIR /lib/systemd/system)
else()
  set(QUORVANE_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()

set(pkg ${PROJECT_SOURCE_DIR}/packaging)
set(gen ${PROJECT_BINARY_DIR}/packaging)
configure_file(${pkg}/odbcinst.ini.in ${gen}/odbcinst.ini @ONLY)
configure_file(${pkg}/ksqvservice.service.in ${gen}/ksqvservice.service @ONLY)
foreach(script postinst prerm postrm)
  configure_file(${pkg}/debian/${script}.in ${gen}/debian/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

install(TARGETS ksquorvane LIBRARY DESTINATION ${QUORVANE_DRIVER_DIR} COMPONENT runtime)
install(TARGETS quorvanecfg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS ksqvservice RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)
install(FILES ${gen}/odbcinst.ini ${pkg}/odbc.ini.example DESTINATION ${QUORVANE_SHARE_DIR_REL} COMPONENT runtime)
install(FILES ${gen}/ksqvservice.service DESTINATION ${QUORVANE_UNIT_DIR} COMPONENT runtime)
# Debian wants a package's copyright file under doc/<package>/.
install(FILES ${pkg}/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvane COMPONENT runtime)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR Kestrova)
set(CPACK_PACKAGE_CONTACT "Kestrova <support@kestrova.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ODBC driver for SOAP-only BI servers, with its configuration program")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libpsl5 comes from the shared-library dependencies; the list it reads at run
# time (newer than the one built into it) is the publicsuffix package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "odbcinst, unixodbc, publicsuffix")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${gen}/debian/postinst ${gen}/debian/prerm ${gen}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug symbols stay out of the package: the installed binaries are stripped.
set(CPACK_STRIP_FILES ON)
include(CPack)
