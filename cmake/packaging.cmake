# Installation layout of the Debian package and its CPack settings:
#   cpack -G DEB   (in a build directory; scripts/package.sh runs it)
# Paths follow Debian 12: programs in /usr, units and udev rules under /lib,
# configuration examples under /etc.
include(GNUInstallDirs)

# Installing (and so cpack) needs only the programs it installs, which
# scripts/package.sh builds; not every test program as well.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS tillpod tillpodctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS deploy/cups-queue DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tillpod)
install(FILES deploy/systemd/tillpod.service deploy/systemd/tillpod-cups-queue@.service
        DESTINATION /lib/systemd/system)
install(FILES deploy/udev/70-tillpod-cash-drawers.rules deploy/udev/71-tillpod.rules
        DESTINATION /lib/udev/rules.d)
install(FILES deploy/udev/70-tillpod-local-cash-drawers.rules DESTINATION /etc/udev/rules.d)
install(FILES deploy/env.example DESTINATION /etc/tillpod)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tillpod)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "tillpod maintainers <tillpod@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service that connects a till's USB peripherals to a message broker")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "service that connects a till's USB peripherals to a message broker\n"
    "Registers the board with the retailer's cloud, prints its activation code on a receipt\n"
    "printer, and serves request/reply queues on a RabbitMQ broker for itself, USB HID cash\n"
    "drawers and CUPS receipt printers. Includes tillpodctl, a client for one request.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tillpod_<version>_<architecture>.deb
if(CMAKE_CROSSCOMPILING)
  # The toolchain names the target; dpkg names it armhf.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
# Library dependencies come from dpkg-shlibdeps; these are programs the service
# runs, and libcurl, which it loads only for a cloud call (shlibdeps cannot see it).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, cups-bsd, cups-client, iputils-ping, libcurl4 (>= 7.88)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, systemd, udev")
set(CPACK_STRIP_FILES ON)
# Owner root and the usual modes for every file; the maintainer scripts make
# the state directory.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
