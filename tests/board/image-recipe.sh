# The emulated board's image recipe, sourced by scripts/board-test.sh and
# build-image.sh: everything here goes into the image's cache key.
board_suite=bookworm
board_mirror=${TILLPOD_BOARD_MIRROR:-http://deb.debian.org/debian}
# Besides minbase: systemd as init, udev, the kernel module tools, CUPS (the
# scheduler, lpr, lpadmin; build-image.sh adds the USB backend: raw queues
# need no filters),
# ping, lsusb, what the tillpod package depends on, python3 for the board's own
# helpers and nftables to silence the network.
board_packages=(
  systemd-sysv udev kmod
  cups-daemon cups-bsd cups-client
  iputils-ping usbutils
  libcurl4 librabbitmq4 libhidapi-libusb0 libusb-1.0-0 libssl3 libudev1 libsystemd0
  python3-minimal nftables procps
)
# The kernel: Debian's armhf multi-platform kernel (the current ABI that
# linux-image-armmp names), and the busybox that the initramfs runs.
board_kernel_package() {
  apt-cache depends linux-image-armmp:armhf | awk '/Depends: linux-image-[0-9]/ { sub(/:armhf$/, "", $2); print $2; exit }'
}
board_package_version() {
  apt-cache policy "$1" | awk '/Candidate:/ { print $2; exit }'
}
