#!/usr/bin/env bash
# Linux's efibootmgr lists the legacy (BBS) options that the legacy refresh
# stored, with their BBS paths, from the store amtboot-sim exports.
#   efibootmgr_legacy.sh AMTBOOT_SIM WORK_DIR
set -euo pipefail
sim=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work"
cd "$work"

"$sim" run --quiet --state state "$here/interop/legacy_refresh.json"
"$sim" vars export-efivarfs state efivars
listing=$(EFIVARFS_PATH=efivars/ efibootmgr -v)
echo "$listing"
expect() { grep -qiF -- "$1" <<<"$listing" || { echo "efibootmgr -v does not show: $1"; exit 1; }; }
expect "Boot0005* NVMe disk	BBS(HD,NVMe disk,0x0)/PciRoot(0x0)/Pci(0x1d,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)"
expect "Boot0006* Intel USBr CD/DVD: USB CDROM	BBS(CDROM,Intel USBr CD/DVD: USB CDROM,0x0)/PciRoot(0x0)/Pci(0x14,0x0)/USB(255,255)"
expect "Boot0007* Intel Boot Agent	BBS(Network,Intel Boot Agent,0x0)/PciRoot(0x0)/Pci(0x1f,0x6)/IPv4("
expect "BootOrder: 0001,0000,0002,0003,0004,0005,0006,0007"
echo "efibootmgr legacy listing: 1 passed, 0 failed"
