#!/usr/bin/env bash
# Builds the disk, stick and CD images that the tests, benchmarks and
# scenarios read, with the standard tools (sfdisk, mkfs.vfat, mtools,
# xorriso, mkntfs), into OUT (made fresh each time; never committed):
#
#   src/                 the files copied onto the FAT volumes below
#   fat12.img            FAT12 volume (1440 KiB): long names, nested
#                        directories, an empty file, a file over fragmented
#                        clusters, an 8.3 name in lower case
#   fat16.img            FAT16 volume (32 MiB): the same files and BIG.BIN (4 MiB)
#   fat32.img            FAT32 volume (40 MiB): the same files and BIG.BIN (4 MiB)
#   fatNN.mdir           what `mdir -/ -b` lists of each volume
#   fatNN.frag           the cluster runs of its fragmented.bin (`mshowfat`)
#   gpt-disk.img         GPT disk: an EFI system partition (FAT16) holding
#                        \EFI\debian\grubx64.efi, then a basic data partition
#   mbr-logical.img      MBR disk: a primary partition (FAT16) and, inside an
#                        extended partition, a logical one (FAT16, partition 5)
#                        holding \EFI\BOOT\BOOTX64.EFI
#   usb-stick.img        a 40 MiB stick: MBR with one FAT32 partition holding
#                        \EFI\BOOT\BOOTIA32.EFI and \EFI\BOOT\BOOTX64.EFI
#   efiboot.img          the FAT image of the CD's El Torito EFI entry
#   cd-efi.iso           hybrid ISO 9660 CD whose El Torito UEFI image (also the
#                        GPT's EFI system partition) holds \EFI\BOOT\BOOTX64.EFI
#   data.iso             ISO 9660 CD with files and no boot catalog
#   ntfs-recovery.img    GPT disk with an NTFS partition labelled RECOVERY
#   mbr-recovery.img     MBR disk: entry 1 a Linux (0x83) partition at 34816
#                        without a file system, entry 2 an NTFS (0x07)
#                        partition at 2048 labelled QV_RECOVERY
#   gpt-recovery.img     GPT disk whose EFI system partition (FAT16) holds
#                        \EFI\Microsoft\Boot\bootmgfw.efi
#   gpt-recovery-qv.img  the same with \EFI\QV\SystemRecovery\bootmgfw.efi too
#   fuzz/fat_volume/     seeds of the FAT volume fuzz target: the volumes' sectors
#   grub-cd.iso          hybrid CD whose El Torito UEFI image holds a
#                        grub-mkstandalone GRUB (grub/cd.cfg embedded) as
#                        \EFI\BOOT\BOOTX64.EFI and the kernel as
#                        \EFI\BOOT\VMLINUZ; the kernel also as /live/vmlinuz
#   grub-disk.img        GPT disk: an EFI system partition (FAT16) with one
#                        grub-mkstandalone GRUB per configuration in grub/,
#                        \EFI\<NAME>\BOOTX64.EFI embedding grub/<NAME>.cfg,
#                        Debian's monolithic GRUB as \EFI\debian\grubx64.efi
#                        beside grub/debian.cfg as its grub.cfg, the kernel as
#                        \EFI\linux\vmlinuz; then a basic data partition
#   shim-disk.img        GPT disk whose EFI system partition (FAT16) holds
#                        shim as \EFI\BOOT\BOOTX64.EFI, its fallback
#                        \EFI\BOOT\fbx64.efi, and \EFI\debian\ with
#                        BOOTX64.CSV, shimx64.efi, the monolithic grubx64.efi
#                        and grub/shim.cfg as its grub.cfg
#   grub/                the GRUB configurations above (what the screen
#                        should show is theirs) and the standalone images
#                        made of them (NAME.efi), which scenarios describe
#                        by file to have them run
#   vmlinuz, kernel-package  Linux's EFI stub (scripts/fetch_kernel.sh)
#
# The loaders are Debian's: grubx64.efi (grub-efi-amd64-bin) and grubia32.efi
# (grub-efi-ia32-bin), grub-mkstandalone (grub-common), shimx64.efi,
# fbx64.efi and BOOTX64.CSV (shim-unsigned), vmlinuz (the cloud kernel
# package, fetched once into OUT's sibling downloads/ by fetch_kernel.sh;
# this needs the Debian mirror the first time). Every FAT volume is checked
# with `fsck.vfat -n`.
#
# Usage: make_media.sh OUT
set -euo pipefail

out=$(realpath -m "${1:?usage: make_media.sh OUT}")
export MTOOLS_SKIP_CHECK=1 LC_ALL=C
PATH=$PATH:/usr/sbin:/sbin

grub_x64=/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi
grub_ia32=/usr/lib/grub/i386-efi/monolithic/grubia32.efi
shim_dir=/usr/lib/shim
downloads=$(dirname "$out")/downloads
for tool in sfdisk mkfs.vfat fsck.vfat mcopy mmd mdel mdir mshowfat xorriso mkntfs grub-mkstandalone; do
  command -v "$tool" >/dev/null || { echo "make_media: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
# Runs a tool with its chatter kept back; shown only when it fails.
quiet() {
  "$@" >tool.log 2>&1 || { cat tool.log >&2; echo "make_media: failed: $*" >&2; exit 1; }
}
for f in "$grub_x64" "$grub_ia32" "$shim_dir/shimx64.efi" "$shim_dir/fbx64.efi" "$shim_dir/BOOTX64.CSV"; do
  [ -f "$f" ] || { echo "make_media: $f is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
"$(dirname "$0")/fetch_kernel.sh" "$downloads" >/dev/null
kernel=$downloads/vmlinuz

# The images depend on this script, the loaders it copies and the tools'
# versions only: when OUT was made from the same ones, it is kept (the test
# fixture runs this before every ctest invocation; making them takes seconds).
made_from=$( {
  cat "$0" "$grub_x64" "$grub_ia32" "$shim_dir/shimx64.efi" "$shim_dir/fbx64.efi" "$shim_dir/BOOTX64.CSV" \
    "$kernel" | sha256sum
  dpkg-query -W -f '${Package} ${Version}\n' fdisk dosfstools mtools xorriso ntfs-3g grub-common \
    grub-efi-amd64-bin shim-unsigned 2>/dev/null || true
} | sha256sum | cut -d' ' -f1)
if [ -f "$out/made-from" ] && [ "$(cat "$out/made-from")" = "$made_from" ]; then
  echo "make_media: images in $out are up to date"
  exit 0
fi

rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cd "$out.tmp"

# Bytes that differ from file to file and from offset to offset.
pattern() { # NAME SIZE
  awk -v name="$1" -v size="$2" 'BEGIN {
    for (i = 0; size > 0; i++) {
      line = sprintf("%s %08d abcdefghijklmnopqrstuvwxyz\n", name, i)
      if (length(line) > size) line = substr(line, 1, size)
      printf "%s", line
      size -= length(line)
    }
  }'
}

# ---- The files of the FAT volumes ---------------------------------------------
mkdir -p src/EFI/BOOT "src/Long Directory Name/Deeper Still" src/docs
pattern loader 30000 > src/EFI/BOOT/BOOTX64.EFI
pattern note 700 > "src/Long Directory Name/A file with a long name.txt"
pattern deep 5000 > "src/Long Directory Name/Deeper Still/nested.dat"
: > src/docs/empty.txt
pattern readme 1234 > src/readme.txt
pattern mixed 99 > src/MixedCase.Txt
pattern fragmented 50000 > src/fragmented.bin
pattern big 4194304 > BIG.BIN

# Copies src/ onto a volume (IMAGE or IMAGE@@OFFSET), the fragmented file
# last, into the holes left by a file deleted after its neighbours.
fill_volume() { # VOLUME
  local v=$1
  mmd -i "$v" ::EFI ::EFI/BOOT "::Long Directory Name" "::Long Directory Name/Deeper Still" ::docs
  pattern hole 3000 > hole.bin
  mcopy -i "$v" hole.bin ::HOLE1.BIN
  mcopy -i "$v" src/readme.txt ::readme.txt
  mcopy -i "$v" hole.bin ::HOLE2.BIN
  mcopy -i "$v" src/MixedCase.Txt ::MixedCase.Txt
  mdel -i "$v" ::HOLE1.BIN ::HOLE2.BIN
  # FAT32 keeps a next-free hint (FSInfo, sector 1, byte 492) past the holes:
  # marked unknown, allocation starts from the first free cluster again.
  if [ "$(dd if="${v%@@*}" bs=1 skip=82 count=5 status=none)" = "FAT32" ]; then
    printf '\377\377\377\377' | dd of="$v" bs=1 seek=$((512 + 492)) conv=notrunc status=none
  fi
  mcopy -i "$v" src/fragmented.bin ::fragmented.bin
  mcopy -i "$v" src/EFI/BOOT/BOOTX64.EFI ::EFI/BOOT/BOOTX64.EFI
  mcopy -i "$v" "src/Long Directory Name/A file with a long name.txt" "::Long Directory Name/A file with a long name.txt"
  mcopy -i "$v" "src/Long Directory Name/Deeper Still/nested.dat" "::Long Directory Name/Deeper Still/nested.dat"
  mcopy -i "$v" src/docs/empty.txt ::docs/empty.txt
}

check_fat() { # IMAGE [OFFSET]
  if [ -n "${2:-}" ]; then
    dd if="$1" of=part.tmp bs=512 skip=$(($2 / 512)) count="$3" status=none
    fsck.vfat -n part.tmp >/dev/null || { echo "make_media: fsck.vfat -n failed on $1 at $2" >&2; exit 1; }
    rm -f part.tmp
  else
    fsck.vfat -n "$1" >/dev/null || { echo "make_media: fsck.vfat -n failed on $1" >&2; exit 1; }
  fi
}

quiet mkfs.vfat -C -F 12 -n SMALL12 fat12.img 1440
fill_volume fat12.img
quiet mkfs.vfat -C -F 16 -n MEDIUM16 fat16.img $((32 * 1024))
fill_volume fat16.img
mcopy -i fat16.img BIG.BIN ::BIG.BIN
quiet mkfs.vfat -C -F 32 -s 1 -n LARGE32 fat32.img $((40 * 1024))
fill_volume fat32.img
mcopy -i fat32.img BIG.BIN ::BIG.BIN
mv BIG.BIN src/BIG.BIN
for v in fat12 fat16 fat32; do
  check_fat $v.img
  mdir -/ -b -i $v.img :: > $v.mdir
  mshowfat -i $v.img ::fragmented.bin > $v.frag
done

# A whole disk: partitions by sfdisk, each FAT volume formatted at its offset.
format_partition() { # DISK START_SECTOR SECTORS FATBITS LABEL
  quiet mkfs.vfat -F "$4" -n "$5" --offset "$2" "$1" $(($3 / 2))
}

# ---- GPT disk with an ESP --------------------------------------------------------
truncate -s 64M gpt-disk.img
sfdisk --quiet gpt-disk.img <<'EOF'
label: gpt
label-id: 8D6B3A6E-1D2C-4B5A-9F8E-7A6B5C4D3E2F
start=2048, size=65536, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=0C1D2E3F-4A5B-4C6D-8E9F-A0B1C2D3E4F5, name="EFI system"
start=67584, size=61440, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=5A6B7C8D-9E0F-4A1B-8C2D-3E4F5A6B7C8D, name="data"
EOF
format_partition gpt-disk.img 2048 65536 16 ESP
mmd -i gpt-disk.img@@$((2048 * 512)) ::EFI ::EFI/debian
mcopy -i gpt-disk.img@@$((2048 * 512)) "$grub_x64" ::EFI/debian/grubx64.efi
check_fat gpt-disk.img $((2048 * 512)) 65536

# ---- MBR disk with a logical partition --------------------------------------------
truncate -s 64M mbr-logical.img
sfdisk --quiet mbr-logical.img <<'EOF'
label: dos
label-id: 0x4d42524c
start=2048, size=40960, type=6
start=43008, size=86016, type=5
start=45056, size=65536, type=6
EOF
format_partition mbr-logical.img 2048 40960 16 PRIMARY
format_partition mbr-logical.img 45056 65536 16 LOGICAL
mmd -i mbr-logical.img@@$((45056 * 512)) ::EFI ::EFI/BOOT
mcopy -i mbr-logical.img@@$((45056 * 512)) "$grub_x64" ::EFI/BOOT/BOOTX64.EFI
check_fat mbr-logical.img $((2048 * 512)) 40960
check_fat mbr-logical.img $((45056 * 512)) 65536

# ---- USB stick: FAT32 with an ia32 and an x64 loader ------------------------------
truncate -s 40M usb-stick.img
sfdisk --quiet usb-stick.img <<'EOF'
label: dos
label-id: 0x55534231
start=2048, size=79872, type=c, bootable
EOF
format_partition usb-stick.img 2048 79872 32 STICK
mmd -i usb-stick.img@@$((2048 * 512)) ::EFI ::EFI/BOOT
mcopy -i usb-stick.img@@$((2048 * 512)) "$grub_ia32" ::EFI/BOOT/BOOTIA32.EFI
mcopy -i usb-stick.img@@$((2048 * 512)) "$grub_x64" ::EFI/BOOT/BOOTX64.EFI
check_fat usb-stick.img $((2048 * 512)) 79872

# ---- CDs ---------------------------------------------------------------------------
quiet mkfs.vfat -C -F 12 -n EFIBOOT efiboot.img $((6 * 1024))
mmd -i efiboot.img ::EFI ::EFI/BOOT
mcopy -i efiboot.img "$grub_x64" ::EFI/BOOT/BOOTX64.EFI
check_fat efiboot.img
mkdir -p iso/docs
pattern cdreadme 2000 > iso/docs/README.TXT
# Hybrid: the FAT image is appended as the GPT's EFI system partition and is
# also the El Torito UEFI boot image.
quiet xorriso -as mkisofs -o cd-efi.iso -R -J -V AMT_CD \
  -append_partition 2 0xef efiboot.img -appended_part_as_gpt \
  -e --interval:appended_partition_2:all:: -no-emul-boot iso
quiet xorriso -as mkisofs -o data.iso -R -J -V AMT_DATA iso/docs

# ---- GRUB, shim and Linux's EFI stub ---------------------------------------------------
# GRUB images made with grub-mkstandalone embed one configuration each as
# (memdisk)/boot/grub/grub.cfg; the module list is what the configurations use.
grub_modules="normal minicmd echo ls cat test configfile search search_fs_file search_label sleep linux chain
  part_gpt part_msdos fat iso9660 lsefimmap lsefisystab lsefi reboot halt serial terminal"
# The partition maps and file systems are loaded first: GRUB loads them on
# demand from lists that name every module, most of which are left out.
standalone() { # OUTPUT CONFIG
  { printf 'insmod part_gpt\ninsmod part_msdos\ninsmod fat\ninsmod iso9660\n'; cat "$2"; } > "$2.embedded"
  quiet grub-mkstandalone -O x86_64-efi --locales= --fonts= --themes= \
    --install-modules="$(echo $grub_modules)" -o "$1" "boot/grub/grub.cfg=$2.embedded"
  rm -f "$2.embedded"
}
mkdir -p grub
# The kernel is looked up by file on every device GRUB sees and started as
# the EFI application it is (its EFI stub), its command line the load
# options. GRUB's `linux` takes the machine over itself and jumps to the
# kernel's 64-bit entry, which is not the stub (grub/linuxcmd.cfg).
linux_entry() { # TITLE PATH
  cat <<EOF
menuentry "$1" {
  search --no-floppy --set=root --file $2
  echo "Loading Linux from (\$root)$2 ..."
  chainloader $2 console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 loglevel=7
  boot
}
EOF
}
# The main road: the redirected CD's menu boots Linux's EFI stub after its
# countdown; GRUB's serial terminal echoes the screen to COM1.
{
  cat <<'EOF'
serial --unit=0 --speed=115200
terminal_output --append serial
set timeout=1
set default=0
echo "GRUB from the redirected CD"
EOF
  linux_entry "Debian GNU/Linux (EFI stub)" /live/vmlinuz
  printf 'menuentry "Back to the firmware" {\n  exit\n}\n'
} > grub/cd.cfg
# A menu chosen by key presses (no countdown ends it before a minute).
cat > grub/keys.cfg <<'EOF'
set timeout=60
set default=0
menuentry "First entry" {
  echo "first entry chosen"
  exit
}
menuentry "Second entry" {
  echo "second entry chosen"
  exit
}
menuentry "Third entry" {
  echo "third entry chosen"
  exit
}
EOF
# GRUB's own `linux` + `boot`: Debian's GRUB loads the kernel, exits boot
# services itself and jumps into the kernel (its EFI stub does not run).
cat > grub/linuxcmd.cfg <<'EOF'
set timeout=0
set default=0
menuentry "Linux by GRUB's linux command" {
  search --no-floppy --set=root --file /EFI/linux/vmlinuz
  echo "GRUB boots Linux itself"
  linux /EFI/linux/vmlinuz console=ttyS0,115200 earlyprintk=serial,ttyS0,115200
  boot
}
EOF
printf 'echo "GRUB lists its devices:"\nls\necho "end of the list"\nexit\n' > grub/ls.cfg
printf 'echo "GRUB prints the memory map:"\nlsefimmap\necho "end of the memory map"\nexit\n' > grub/mmap.cfg
printf 'echo "GRUB prints the system table:"\nlsefisystab\necho "end of the system table"\nexit\n' > grub/systab.cfg
printf 'echo "GRUB prints the handles:"\nlsefi\necho "end of the handles"\nexit\n' > grub/handles.cfg
printf 'echo "GRUB exits to the firmware"\nexit\n' > grub/exit.cfg
printf 'echo "GRUB resets the machine"\nreboot\n' > grub/reboot.cfg
printf 'echo "GRUB shuts the machine down"\nhalt\n' > grub/halt.cfg
cat > grub/chain.cfg <<'EOF'
echo "GRUB chainloads \EFI\exit\BOOTX64.EFI"
search --no-floppy --set=root --file /EFI/exit/BOOTX64.EFI
chainloader /EFI/exit/BOOTX64.EFI
boot
echo "the chainloaded image returned"
exit
EOF
{
  printf 'set timeout=0\nset default=0\n'
  linux_entry "Linux's EFI stub from the disk" /EFI/linux/vmlinuz
} > grub/linux.cfg
printf 'echo "Debian GRUB from the system partition"\nls\nexit\n' > grub/debian.cfg
printf 'echo "GRUB started by shim from \\\\EFI\\\\debian"\nreboot\n' > grub/shim.cfg

# The redirected CD: standalone GRUB and the kernel in its El Torito image,
# the kernel in the ISO 9660 tree too.
standalone grub/cd.efi grub/cd.cfg
# El Torito counts the image in 512-byte sectors, 16 bits: it stays below 32 MiB.
quiet mkfs.vfat -C -F 16 -n GRUBCD efiboot-grub.img $((24 * 1024))
mmd -i efiboot-grub.img ::EFI ::EFI/BOOT
mcopy -i efiboot-grub.img grub/cd.efi ::EFI/BOOT/BOOTX64.EFI
mcopy -i efiboot-grub.img "$kernel" ::EFI/BOOT/VMLINUZ
check_fat efiboot-grub.img
mkdir -p iso-grub/live
cp "$kernel" iso-grub/live/vmlinuz
quiet xorriso -as mkisofs -o grub-cd.iso -R -J -V GRUB_CD \
  -append_partition 2 0xef efiboot-grub.img -appended_part_as_gpt \
  -e --interval:appended_partition_2:all:: -no-emul-boot iso-grub
rm -rf iso-grub efiboot-grub.img

# A disk of GRUBs: one standalone image per configuration.
truncate -s 96M grub-disk.img
sfdisk --quiet grub-disk.img <<'EOF'
label: gpt
label-id: 6A7B8C9D-0E1F-4A2B-8C3D-4E5F60718293
start=2048, size=131072, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=6A7B8C9D-0E1F-4A2B-8C3D-4E5F60718294, name="EFI system"
start=133120, size=61440, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=6A7B8C9D-0E1F-4A2B-8C3D-4E5F60718295, name="data"
EOF
format_partition grub-disk.img 2048 131072 16 GRUBESP
v=grub-disk.img@@$((2048 * 512))
mmd -i "$v" ::EFI ::EFI/debian ::EFI/BOOT
for cfg in keys ls mmap systab handles exit reboot halt chain linux linuxcmd; do
  standalone grub/$cfg.efi grub/$cfg.cfg
  mmd -i "$v" ::EFI/$cfg
  mcopy -i "$v" grub/$cfg.efi ::EFI/$cfg/BOOTX64.EFI
done
mcopy -i "$v" "$kernel" ::EFI/linux/vmlinuz
mcopy -i "$v" "$grub_x64" ::EFI/debian/grubx64.efi
mcopy -i "$v" grub/debian.cfg ::EFI/debian/grub.cfg
check_fat grub-disk.img $((2048 * 512)) 131072

# shim as the removable-media loader, its fallback beside it, and the
# distribution's directory the fallback makes a boot entry for.
truncate -s 48M shim-disk.img
sfdisk --quiet shim-disk.img <<'EOF'
label: gpt
label-id: 7B8C9DAE-1F20-4B3C-9D4E-5F60718293A4
start=2048, size=81920, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=7B8C9DAE-1F20-4B3C-9D4E-5F60718293A5, name="EFI system"
EOF
format_partition shim-disk.img 2048 81920 16 SHIMESP
v=shim-disk.img@@$((2048 * 512))
mmd -i "$v" ::EFI ::EFI/BOOT ::EFI/debian
mcopy -i "$v" "$shim_dir/shimx64.efi" ::EFI/BOOT/BOOTX64.EFI
mcopy -i "$v" "$shim_dir/fbx64.efi" ::EFI/BOOT/fbx64.efi
mcopy -i "$v" "$shim_dir/BOOTX64.CSV" ::EFI/debian/BOOTX64.CSV
mcopy -i "$v" "$shim_dir/shimx64.efi" ::EFI/debian/shimx64.efi
mcopy -i "$v" "$grub_x64" ::EFI/debian/grubx64.efi
mcopy -i "$v" grub/shim.cfg ::EFI/debian/grub.cfg
check_fat shim-disk.img $((2048 * 512)) 81920
cp "$kernel" vmlinuz
cp "$downloads/package" kernel-package

# ---- Seeds of the FAT volume fuzz target -------------------------------------------
# Its input is a sparse medium: records of a sector number (32-bit LE) and the
# 512-byte sector. The seeds are the non-zero sectors of the volumes above
# (without BIG.BIN, whose sectors lie after all the others).
mkdir -p fuzz/fat_volume
for v in fat12 fat16 fat32; do
  python3 - "$v.img" "fuzz/fat_volume/$v" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb") as out:
    kept = 0
    for n in range(len(data) // 512):
        sector = data[n * 512:(n + 1) * 512]
        if sector.strip(b"\0") and kept < 400:
            out.write(struct.pack("<I", n) + sector)
            kept += 1
PY
done

# ---- NTFS recovery partition ---------------------------------------------------------
truncate -s 64M ntfs-recovery.img
sfdisk --quiet ntfs-recovery.img <<'EOF'
label: gpt
start=2048, size=110592, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, name="Recovery"
EOF
truncate -s $((110592 * 512)) ntfs.part
quiet mkntfs -F -Q -L RECOVERY -p 2048 ntfs.part
dd if=ntfs.part of=ntfs-recovery.img bs=512 seek=2048 conv=notrunc status=none
rm -f ntfs.part

# ---- MBR recovery disk: the labelled NTFS partition in the second entry ---------------
truncate -s 32M mbr-recovery.img
sfdisk --quiet mbr-recovery.img <<'EOF'
label: dos
label-id: 0x51565245
start=34816, size=30720, type=83
start=2048, size=32768, type=7
EOF
truncate -s $((32768 * 512)) ntfs.part
quiet mkntfs -F -Q -L QV_RECOVERY -p 2048 ntfs.part
dd if=ntfs.part of=mbr-recovery.img bs=512 seek=2048 conv=notrunc status=none
rm -f ntfs.part

# ---- GPT recovery disks: the Windows boot manager (and the maker's loader) -------------
for disk in gpt-recovery gpt-recovery-qv; do
  truncate -s 40M $disk.img
  sfdisk --quiet $disk.img <<'EOF'
label: gpt
label-id: 5156D2A1-7C3B-4E8F-9A6D-1B2C3D4E5F60
start=2048, size=67584, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=5156D2A1-7C3B-4E8F-9A6D-1B2C3D4E5F61, name="EFI system"
EOF
  format_partition $disk.img 2048 67584 16 SYSTEM
  v=$disk.img@@$((2048 * 512))
  mmd -i "$v" ::EFI ::EFI/Microsoft ::EFI/Microsoft/Boot
  mcopy -i "$v" "$grub_x64" ::EFI/Microsoft/Boot/bootmgfw.efi
  if [ $disk = gpt-recovery-qv ]; then
    mmd -i "$v" ::EFI/QV ::EFI/QV/SystemRecovery
    mcopy -i "$v" "$grub_x64" ::EFI/QV/SystemRecovery/bootmgfw.efi
  fi
  check_fat $disk.img $((2048 * 512)) 67584
done
rm -f hole.bin tool.log
echo "$made_from" > made-from

cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
echo "make_media: images in $out"
