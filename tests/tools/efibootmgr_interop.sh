#!/usr/bin/env bash
# A store written by amtboot-sim is read and changed by Linux's efibootmgr
# through the efivarfs layout, and the changes are seen by the next run.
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
echo "efibootmgr interop: 1 passed, 0 failed"
