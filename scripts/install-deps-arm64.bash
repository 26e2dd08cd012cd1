# shellcheck shell=bash disable=SC2154,SC2034 # groups, as_root, lists_updated: install-deps's
# The arm64 group's steps beyond installing packages; sourced by
# scripts/install-deps, which defines groups, as_root and update_lists.

wants_arm64() {
  local group
  for group in "${groups[@]}"; do [ "$group" = arm64 ] && return 0; done
  return 1
}

# Before anything is looked up: the :arm64 names mean nothing to apt until
# dpkg knows the architecture and the lists include it.
add_arm64_architecture() {
  dpkg --print-foreign-architectures | grep -qx arm64 && return
  echo "install-deps: adding the arm64 architecture"
  "${as_root[@]}" dpkg --add-architecture arm64
  lists_updated=
  update_lists
}

# libmariadb-dev has no Multi-Arch field, so its arm64 package would replace
# the amd64 one: it is unpacked into a directory of its own instead, at the
# version of the installed libmariadb3:arm64, with its libmariadb.so leading
# to that library. Its pkg-config file serves the cross build.
arm64_sysroot() {
  local sysroot version download deb
  sysroot="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/arm64-sysroot"
  version=$(dpkg-query -W -f='${Version}' libmariadb3:arm64)
  [ "$(cat "$sysroot/.version" 2>/dev/null)" = "$version" ] && return
  echo "install-deps: unpacking libmariadb-dev:arm64 $version into $sysroot"
  update_lists
  download=$(mktemp -d)
  (cd "$download" && apt-get -q -o APT::Sandbox::User=root download "libmariadb-dev:arm64=$version") || { rm -rf "$download"; return 1; }
  rm -rf "$sysroot"
  mkdir -p "$sysroot"
  for deb in "$download"/*.deb; do dpkg-deb --extract "$deb" "$sysroot"; done
  rm -rf "$download"
  ln -sfn /usr/lib/aarch64-linux-gnu/libmariadb.so.3 "$sysroot/usr/lib/aarch64-linux-gnu/libmariadb.so"
  echo "$version" >"$sysroot/.version"
}

# Runs arm64 programs directly (tests start the service and their helpers
# as programs): binfmt_misc mounted and qemu-aarch64's handler enabled.
enable_arm64_emulation() {
  mountpoint -q /proc/sys/fs/binfmt_misc ||
    "${as_root[@]}" mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  [ "$(head -n 1 /proc/sys/fs/binfmt_misc/qemu-aarch64 2>/dev/null)" = enabled ] ||
    "${as_root[@]}" update-binfmts --enable qemu-aarch64
}

prepare_arm64_after_install() {
  wants_arm64 || return 0
  arm64_sysroot
  enable_arm64_emulation
}
