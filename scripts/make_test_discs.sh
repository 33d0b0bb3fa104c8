#!/usr/bin/env bash
# Makes the CD images the legacy scenarios boot from, with xorriso, into the
# folder given (the build tree; the images are never committed):
#   bootable.iso      an El Torito catalog whose default entry is bootable (0x88)
#   data.iso          no boot record at all
#   not_bootable.iso  a catalog whose default entry has boot indicator 0x00
set -euo pipefail
out=${1:?usage: make_test_discs.sh OUTDIR}
mkdir -p "$out/root"
printf 'amtboot legacy test disc\n' > "$out/root/readme.txt"
head -c 2048 /dev/zero > "$out/root/boot.img"
xorriso -as mkisofs -quiet -o "$out/bootable.iso" -b boot.img -no-emul-boot -boot-load-size 4 "$out/root" 2>/dev/null
xorriso -as mkisofs -quiet -o "$out/data.iso" "$out/root" 2>/dev/null
cp "$out/bootable.iso" "$out/not_bootable.iso"
# The boot catalog's block is the 32-bit value at byte 0x47 of block 17; its
# default entry's boot indicator is byte 0x20 of that block.
python3 - "$out/not_bootable.iso" <<'PY'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    f.seek(17 * 2048 + 0x47)
    catalog = struct.unpack("<I", f.read(4))[0]
    f.seek(catalog * 2048 + 0x20)
    f.write(b"\x00")
PY
