#!/usr/bin/env bash
# Builds the emulated board: OUT/rootfs.img (ext4, Debian 12 armhf with
# systemd, udev, CUPS and the board's helpers), OUT/vmlinuz and OUT/initrd.gz
# (busybox that loads the disk's modules and switches to the root file
# system). Needs root, mmdebstrap, qemu-user-static and binfmt-support.
#   tests/board/build-image.sh OUT
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=image-recipe.sh
source "$here/image-recipe.sh"
out=$1
work=$(mktemp -d "$(dirname "$out")/build.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Running the armhf maintainer scripts needs qemu-arm through binfmt_misc.
[ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
update-binfmts --enable qemu-arm >/dev/null 2>&1 || true
[ -e /proc/sys/fs/binfmt_misc/qemu-arm ] || { echo "binfmt_misc has no qemu-arm entry" >&2; exit 1; }

kernel=$(board_kernel_package)
kversion=${kernel#linux-image-}
started=$SECONDS
# The Debian part (most of the time) is kept beside the images, keyed by what
# goes into it, so that a change of the board's own files only redoes the rest.
packages=$(IFS=,; echo "${board_packages[*]}")
base_key=$(echo "$board_suite $board_mirror $packages" | sha256sum | cut -c1-16)
base=$(dirname "$out")/base-$base_key.tar
if [ ! -f "$base" ]; then
  mmdebstrap --quiet --arch=armhf --variant=minbase --include="$packages" \
    "$board_suite" "$base.part.tar" "deb $board_mirror $board_suite main"
  find "$(dirname "$out")" -maxdepth 1 -name 'base-*.tar' ! -name "base-$base_key.tar*" -delete
  mv "$base.part.tar" "$base"
  echo "# root file system: $((SECONDS - started)) s"
fi
mkdir "$work/rootfs"
tar -C "$work/rootfs" --numeric-owner -xpf "$base"

# The kernel and its modules (extracted aside: the package's /lib must not
# replace the root file system's /lib -> usr/lib link).
(cd "$work" && chown _apt "$work" 2>/dev/null; apt-get download -q "$kernel:armhf" "busybox-static:armhf" >/dev/null)
dpkg-deb -x "$work"/linux-image-*_armhf.deb "$work/kernel"
cp "$work/kernel/boot/vmlinuz-$kversion" "$work/vmlinuz"
mkdir -p "$work/rootfs/usr/lib/modules"
cp -a "$work/kernel/lib/modules/$kversion" "$work/rootfs/usr/lib/modules/"
chroot "$work/rootfs" depmod "$kversion"

# The initramfs: busybox, the modules that reach the disk, and an init.
init=$work/initrd
mkdir -p "$init/bin" "$init/modules" "$init/proc" "$init/sys" "$init/dev" "$init/newroot"
dpkg-deb -x "$work"/busybox-static_*_armhf.deb "$work/busybox"
cp "$work/busybox/bin/busybox" "$init/bin/busybox"
moddir=$work/rootfs/usr/lib/modules/$kversion
order=()
# add_module NAME: its dependencies (modules.dep lists them all, the last to
# load first), then itself; built-in modules are skipped.
add_module() {
  local line path dep
  line=$(grep -E "/$1\.ko(\.xz)?:" "$moddir/modules.dep" || true)
  [ -n "$line" ] || return 0
  path=${line%%:*}
  local deps=(${line#*:})
  local i
  for ((i = ${#deps[@]} - 1; i >= 0; i--)); do
    dep=${deps[i]}
    [[ " ${order[*]-} " == *" $dep "* ]] || order+=("$dep")
  done
  [[ " ${order[*]-} " == *" $path "* ]] || order+=("$path")
}
for m in virtio virtio_ring virtio_mmio virtio_blk crc32c_generic ext4; do
  add_module "$m"
done
: >"$init/modules/order"
for path in "${order[@]}"; do
  name=$(basename "$path")
  case $name in
    *.xz) xz -dc "$moddir/$path" >"$init/modules/${name%.xz}"; name=${name%.xz} ;;
    *) cp "$moddir/$path" "$init/modules/$name" ;;
  esac
  echo "$name" >>"$init/modules/order"
done
cat >"$init/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules/order); do insmod /modules/$m; done
i=0
while [ ! -b /dev/vda ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
mount -t ext4 -o rw /dev/vda /newroot || { echo "cannot mount /dev/vda"; exec sh; }
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /sbin/init
INIT
chmod +x "$init/init"
(cd "$init" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# The board's own files.
r=$work/rootfs
# CUPS's USB backend, from the package that holds it (cups, of the same
# version as the image's scheduler); the rest of that package (filters,
# ghostscript) raw queues never use.
cups_version=$(dpkg-query --admindir="$r/var/lib/dpkg" -W -f '${Version}' cups-daemon)
(cd "$work" && apt-get download -q "cups:armhf=$cups_version" >/dev/null)
dpkg-deb -x "$work"/cups_*_armhf.deb "$work/cups"
install -m 0744 "$work/cups/usr/lib/cups/backend-available/usb" "$r/usr/lib/cups/backend/usb"
install -m 0755 "$here/guest/board-gadgets" "$here/guest/board-far-side" "$here/guest/board-agent" "$r/usr/local/sbin/"
install -m 0644 "$here/guest/board-gadgets.service" "$here/guest/board-far-side.service" \
  "$here/guest/board-agent.service" "$r/etc/systemd/system/"
install -m 0644 "$here/guest/10-board.network" "$r/etc/systemd/network/"
install -m 0644 "$here/guest/board.conf.modprobe" "$r/etc/modprobe.d/board.conf"
# The drawer model, listed as the README tells an administrator to.
install -m 0644 "$here/guest/70-tillpod-local-cash-drawers.rules" "$r/etc/udev/rules.d/"
echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" >"$r/etc/fstab"
echo board >"$r/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 board\n' >"$r/etc/hosts"
systemctl --root="$r" enable board-gadgets.service board-far-side.service board-agent.service \
  systemd-networkd.service systemd-networkd-wait-online.service >/dev/null 2>&1
# No console login, no time spent on what a test board needs not.
systemctl --root="$r" mask serial-getty@ttyAMA0.service getty@tty1.service systemd-timesyncd.service \
  apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer man-db.timer >/dev/null 2>&1 || true
# The board has no network but the test's: apt installs from files only.
rm -rf "$r"/var/lib/apt/lists/* "$r"/var/cache/apt/*.bin "$r"/var/cache/apt/archives/*.deb
mke2fs -q -t ext4 -L board -d "$r" "$work/rootfs.img" 1G
mkdir -p "$out.new"
mv "$work/rootfs.img" "$work/vmlinuz" "$work/initrd.gz" "$out.new/"
rm -rf "$out"
mv "$out.new" "$out"
echo "# image built in $((SECONDS - started)) s"
