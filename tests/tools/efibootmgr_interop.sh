#!/usr/bin/env bash
# A store written by amtboot-sim is read and changed by Linux's efibootmgr
# through the efivarfs layout, and the changes are seen by the next run; the
# legacy (BBS) options the legacy refresh stored are listed with their BBS
# paths.
#   efibootmgr_interop.sh AMTBOOT_SIM WORK_DIR
set -euo pipefail
sim=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work"
cd "$work"

"$sim" run --quiet --state state "$here/interop/before.json"
"$sim" vars export-efivarfs state efivars

listing=$(EFIVARFS_PATH=efivars/ efibootmgr -v)
echo "$listing"
expect() { grep -qiF -- "$1" <<<"$listing" || { echo "efibootmgr -v does not show: $1"; exit 1; }; }
expect "BootOrder: 0001,0002"
expect "Boot0001* UEFI OS"
expect "HD(1,GPT,6e0b9f1a-2c4d-4e5f-8011-223344556601,0x800,0x8000)/File(\\EFI\\BOOT\\BOOTX64.EFI)"
expect "Boot0002* Intel USBr CD/DVD"
expect "PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)"

EFIVARFS_PATH=efivars/ efibootmgr -n 0002 >/dev/null
EFIVARFS_PATH=efivars/ efibootmgr -b 0001 -A >/dev/null
"$sim" vars import-efivarfs efivars state
"$sim" run --quiet --state state "$here/interop/after.json"

# A run that fails leaves the store as it was.
cp state/variables.json kept.json
printf '{"name": "fails", "expect": {"variables": [{"name": "NoSuchVariable"}]}, "platform": {"variables": [{"name": "Extra", "data": "01"}]}}' > failing.json
if "$sim" run --quiet --state state failing.json >/dev/null; then
  echo "a failing scenario passed"; exit 1
fi
cmp -s kept.json state/variables.json || { echo "a failed run changed the state store"; exit 1; }

# The legacy options of a CSM platform, as efibootmgr -v lists them.
"$sim" run --quiet --state legacy-state "$here/interop/legacy_refresh.json"
"$sim" vars export-efivarfs legacy-state legacy-efivars
listing=$(EFIVARFS_PATH=legacy-efivars/ efibootmgr -v)
echo "$listing"
expect "BootOrder: 0001,0000,0002,0003,0004,0005,0006,0007"
expect "Boot0005* NVMe disk	BBS(HD,NVMe disk,0x0)/PciRoot(0x0)/Pci(0x1d,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)"
expect "Boot0006* Intel USBr CD/DVD: USB CDROM	BBS(CDROM,Intel USBr CD/DVD: USB CDROM,0x0)/PciRoot(0x0)/Pci(0x14,0x0)/USB(255,255)"
expect "Boot0007* Intel Boot Agent	BBS(Network,Intel Boot Agent,0x0)/PciRoot(0x0)/Pci(0x1f,0x6)/IPv4("
echo "efibootmgr interop: 1 passed, 0 failed"
