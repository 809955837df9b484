# Cross build for 32-bit ARM boards running Debian armhf (ARMv7, hard float):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# Needs crossbuild-essential-armhf and the :armhf development packages. Test
# programs run under qemu-arm (user-mode emulation), so ctest works as usual.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Libraries and headers come from the multiarch directories of the host's
# root; programs (pkg-config, the compilers) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Plain qemu-arm: the armhf libraries sit in the host's multiarch directories,
# where the emulated dynamic loader finds them (-L with the cross sysroot mixes
# two C library versions and crashes). Debian armhf targets ARMv7.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm -cpu cortex-a7)

# GCC notes that C++17 changed how some arguments are passed on ARM; nothing
# here mixes code built before that.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
