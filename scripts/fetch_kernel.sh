#!/usr/bin/env bash
# Fetches Debian's cloud kernel package once and unpacks its vmlinuz (a PE
# EFI application: Linux's EFI stub) into DIR, without installing it:
#
#   DIR/vmlinuz        the kernel
#   DIR/package        the package's name and version it came from
#
# `apt-get download` needs the Debian mirror; the first run fails with a
# clear message when it cannot be reached. Later runs keep DIR as it is while
# `package` names the version apt-cache offers (or apt-cache cannot say).
#
# Usage: fetch_kernel.sh DIR
set -euo pipefail

dir=$(realpath -m "${1:?usage: fetch_kernel.sh DIR}")
export LC_ALL=C

fail() {
  echo "fetch_kernel: $*" >&2
  echo "fetch_kernel: Linux's EFI stub comes from Debian's linux-image-*-cloud-amd64 package," \
    "fetched with apt-get download from the Debian mirror (run apt-get update, check the network)" >&2
  exit 1
}

# The kernel package the cloud metapackage depends on now.
package=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9].*-cloud-amd64\)$/\1/p' | head -n 1 || true)
if [ -f "$dir/vmlinuz" ] && [ -f "$dir/package" ]; then
  if [ -z "$package" ] || [ "$(cut -d' ' -f1 "$dir/package")" = "$package" ]; then
    echo "fetch_kernel: $(cat "$dir/package") in $dir is up to date"
    exit 0
  fi
fi
[ -n "$package" ] || fail "apt-cache knows no linux-image-cloud-amd64 package"

rm -rf "$dir.tmp"
mkdir -p "$dir.tmp"
cd "$dir.tmp"
# Run as root, apt-get download warns that _apt cannot write here; harmless.
apt-get download -q "$package" >download.log 2>&1 || { cat download.log >&2; fail "apt-get download $package failed"; }
deb=$(ls ./*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "apt-get download $package left no .deb"
dpkg-deb -x "$deb" root || fail "dpkg-deb -x $deb failed"
kernel=$(ls root/boot/vmlinuz-* 2>/dev/null | head -n 1)
[ -n "$kernel" ] || fail "$deb holds no boot/vmlinuz-*"
mv "$kernel" vmlinuz
echo "$package $(dpkg-deb -f "$deb" Version)" > package
rm -rf root "$deb" download.log
cd ..
rm -rf "$dir"
mv "$dir.tmp" "$dir"
echo "fetch_kernel: $(cat "$dir/package") in $dir"
