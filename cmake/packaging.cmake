# What `cmake --install` puts where: the layout of the Debian package, which
# debian/rules builds (dh_auto_install installs into the package's tree).
# Paths follow Debian 12: programs in /usr, units and udev rules under /lib,
# the example of .env under /etc.
include(GNUInstallDirs)

# Installing needs only the programs it installs, not every test program.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS tillpod tillpodctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS deploy/cups-queue DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tillpod)
install(FILES deploy/systemd/tillpod.service deploy/systemd/tillpod-cups-queue@.service
        DESTINATION /lib/systemd/system)
install(FILES deploy/udev/70-tillpod-cash-drawers.rules deploy/udev/71-tillpod.rules
        DESTINATION /lib/udev/rules.d)
install(FILES deploy/env.example DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tillpod)
install(FILES deploy/man/tillpod.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES deploy/man/tillpodctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
