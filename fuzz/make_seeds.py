#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets into fuzz/corpus/.

Run it again after changing a seed below; the files are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def node(t, s, body=b""):
    return struct.pack("<BBH", t, s, 4 + len(body)) + body


END = node(0x7F, 0xFF)
END_INSTANCE = node(0x7F, 0x01)
ACPI = node(2, 1, struct.pack("<II", 0x0A0341D0, 0))
PCI = node(1, 1, bytes([0, 0x1F]))
USB = node(3, 5, bytes([2, 0]))
SATA = node(3, 0x12, struct.pack("<HHH", 0, 0xFFFF, 0))
NVME = node(3, 0x17, struct.pack("<IQ", 1, 0x0102030405060708))
FILE = node(4, 4, "\\EFI\\BOOT\\BOOTX64.EFI\0".encode("utf-16-le"))

DISK = ACPI + PCI + SATA + END
MULTI = ACPI + PCI + USB + END_INSTANCE + ACPI + PCI + SATA + END_INSTANCE + NVME + FILE + END


def u16(text):
    return text.encode("utf-16-le")


def load_option(attributes, description, path, optional=b"", flags=None):
    """EFI_LOAD_OPTION data; with flags, this system's trailer follows."""
    data = struct.pack("<IH", attributes, len(path)) + u16(description + "\0") + path + optional
    if flags is not None:
        data += struct.pack("<II", flags, 0x51565349)
    return data


def records(*items):
    """Records of the boot option list target: (kind, bytes)."""
    return b"".join(bytes([kind, len(body)]) + body for kind, body in items)


BOOT_DISK = load_option(1, "Disk", DISK, flags=0x10)
BOOT_FOREIGN = load_option(1, "OS", ACPI + PCI + FILE + END, b"\x01\x02")
QV = struct.pack("<H", 3) + bytes([2, 3, 1] + [0] * 22) + struct.pack("<25H", 1, 2, 5, *([0] * 22)) + bytes([1, 0]) + bytes([1] * 25)


def harness_node(t, s, body=b""):
    """A node as fuzz_file_by_path reads it: type, subtype, payload length, payload."""
    return struct.pack("<BBB", t, s, len(body)) + body


FV_APPLICATION = bytes.fromhex("E843829D81833D45ACEBC350EE7757CA")

def pe_image(machine=0x8664, magic=0x20B, subsystem=10, lfanew=0x40, size=0x200):
    """A small image: DOS header, PE signature, COFF and optional header."""
    dos = b"MZ" + bytes(58) + struct.pack("<I", lfanew)
    coff = struct.pack("<HHIIIHH", machine, 1, 0, 0, 0, 240 if magic == 0x20B else 224, 0x22)
    optional = struct.pack("<H", magic) + bytes(66) + struct.pack("<H", subsystem) + bytes(170)
    image = dos + bytes(lfanew - len(dos)) + b"PE\0\0" + coff + optional
    return image + bytes(max(0, size - len(image)))


X64 = pe_image()


def loadable_image(reloc_entries=(0xA000, 0x3008, 0, 0), section_alignment=0x1000):
    """A PE32+ image the loader lays out: .text, .data and .reloc, with a DIR64
    and a HIGHLOW relocation of .data, SizeOfImage 0x4000, entry at .text."""
    base = 0x10000000
    dos = b"MZ" + bytes(58) + struct.pack("<I", 0x80)
    coff = struct.pack("<HHIIIHH", 0x8664, 3, 0, 0, 0, 240, 0x22)
    optional = (struct.pack("<HBBIIIII", 0x20B, 0, 0, 0x200, 0x400, 0, 0x1000, 0x1000) +
                struct.pack("<QII", base, section_alignment, 0x200) + bytes(16) +
                struct.pack("<IIIHH", 0x4000, 0x200, 0, 11, 0) + bytes(32) + struct.pack("<II", 0, 16))
    dirs = bytearray(128)
    dirs[40:48] = struct.pack("<II", 0x3000, 8 + 2 * len(reloc_entries))
    optional += bytes(dirs)
    def section(name, va, vsize, raw, size, flags):
        return name.ljust(8, b"\0") + struct.pack("<IIIIIIHHI", vsize, va, size, raw, 0, 0, 0, 0, flags)
    headers = (dos + bytes(0x80 - len(dos)) + b"PE\0\0" + coff + optional +
               section(b".text", 0x1000, 0x100, 0x200, 0x200, 0x60000020) +
               section(b".data", 0x2000, 0x400, 0x400, 0x200, 0xC0000040) +
               section(b".reloc", 0x3000, 0x10, 0x600, 0x200, 0x42000040))
    text = b"\xC3" + bytes(0x1FF)
    data = struct.pack("<QI", base + 0x1000, base + 0x1010) + bytes(0x200 - 12)
    reloc = struct.pack("<II", 0x2000, 8 + 2 * len(reloc_entries)) + struct.pack("<%dH" % len(reloc_entries), *reloc_entries)
    return headers + bytes(0x200 - len(headers)) + text + data + reloc + bytes(0x200 - len(reloc))


def driver_volume(image):
    """A firmware volume as tools/make_fv.py packs the driver, around `image`."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("make_fv", os.path.join(HERE, "..", "tools", "make_fv.py"))
    make_fv = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(make_fv)
    return make_fv.volume(make_fv.ffs_file(image, "0.1.0"))


SEEDS = {
    "volume_image": {
        "driver": driver_volume(loadable_image()),
        "driver_small_image": driver_volume(X64),
    },
    "pe_loader": {
        "relocated_driver": loadable_image(),
        "unaligned_sections": loadable_image(section_alignment=0x200),
        "unsupported_relocation": loadable_image(reloc_entries=(0x5000, 0)),
        "small_application": X64,
    },
    "device_path_valid": {
        "empty": END,
        "disk": DISK,
        "multi": MULTI,
        "bad_end_length": struct.pack("<BBH", 0x7F, 0xFF, 5) + b"\0",
        "zero_length_node": struct.pack("<BBH", 1, 1, 0) + END,
    },
    "device_path_next_instance": {
        "single": b"\0" + DISK,
        "multi": b"\0" + MULTI,
        "multi_fail": b"\x03" + MULTI,
        "long_separator": b"\0" + PCI + node(0x7F, 0x01, b"\0\0\0\0") + USB + END,
    },
    "device_path_match": {
        "present": struct.pack("<H", len(MULTI)) + MULTI + ACPI + PCI + SATA + END,
        "prefix": struct.pack("<H", len(MULTI)) + MULTI + ACPI + END,
        "absent": struct.pack("<H", len(MULTI)) + MULTI + USB + END,
    },
    "path_matching": {
        # Split at len(a), then path a and path b.
        "disk_in_option": struct.pack("<H", len(DISK)) + DISK + ACPI + PCI + SATA + FILE + END,
        "reversed": struct.pack("<H", len(PCI + SATA + END)) + PCI + SATA + END + SATA + ACPI + PCI + END,
        "repeated": struct.pack("<H", len(USB + USB + END)) + USB + USB + END + USB + ACPI + USB + END,
        "other_function": struct.pack("<H", len(DISK)) + DISK + ACPI + node(1, 1, bytes([1, 0x1F])) + SATA + END,
        "short_pci": struct.pack("<H", 8) + node(1, 1) + END + ACPI + PCI + END,
        "multi": struct.pack("<H", len(MULTI)) + MULTI + MULTI,
    },
    "load_option": {
        "trailer": b"\x00" + BOOT_DISK,
        "foreign": b"\x01" + BOOT_FOREIGN,
        "signature_in_data": b"\x02" + load_option(1, "X", END, b"\x01\x02\x03\x04IVSQ"),
        "short_tail": b"\x03" + load_option(1, "X", END, b"ISVQ"),
        "zero_length_node": b"\x00" + load_option(1, "X", struct.pack("<BBH", 1, 1, 0) + END),
        "fail_copy": b"\x0c" + BOOT_DISK,
    },
    "boot_option_list": {
        "missing_and_damaged": records((0, struct.pack("<4H", 1, 2, 3, 5)), (2, b"\x01" + BOOT_DISK),
                                       (2, b"\x03" + BOOT_DISK[:9]), (2, b"\x05" + BOOT_FOREIGN), (3, QV)),
        "boot_next_twice": records((0, struct.pack("<2H", 3, 1)), (1, struct.pack("<H", 3)),
                                   (2, b"\x03" + BOOT_DISK), (2, b"\x01" + BOOT_FOREIGN)),
    },
    "file_by_path": {
        # Selector 0: after the driver's volume; 1: after a file system; 2: after a NIC.
        "fv_app": b"\0" + harness_node(4, 6, FV_APPLICATION),
        "fv_short_node": b"\0" + harness_node(4, 6, b"\x01\x02"),
        "file_nodes": b"\1" + harness_node(4, 4, u16("\\EFI\0")) + harness_node(4, 4, u16("BOOT\\BOOTX64.EFI\0")),
        "file_no_nul": b"\1" + harness_node(4, 4, u16("\\EFI\\BOOT\\BOOTX64.EFI")),
        "directory": b"\1" + harness_node(4, 4, u16("\\EFI\\EMPTY\0")),
        "odd_name": b"\1" + harness_node(4, 4, b"\x5c\x00\x41"),
        "network": b"\2" + harness_node(3, 0x0C, bytes(23)),
        "load_file_name": b"\2" + harness_node(4, 4, u16("\\a\0")),
    },
    "removable_boot_image": {
        # Byte 0: bit 0 file information needs a second buffer, bit 1 no
        # file, bit 2 seeking fails; then the file.
        "x64": b"\0" + X64,
        "ia32_pe32": b"\0" + pe_image(0x14C, 0x10B),
        "info_grows": b"\1" + X64,
        "no_file": b"\2" + X64,
        "seek_fails": b"\4" + X64,
        "pe_offset_past_end": b"\0" + X64[:60] + struct.pack("<I", len(X64)) + X64[64:],
        "pe_header_cut": b"\0" + X64[:0x40 + 263],
        "dos_only": b"\0" + X64[:64],
    },
    "wide_format": {
        "boot_name": bytes([40, 1]) + struct.pack("<Q", 0x000A),
        "backup": bytes([64, 21]) + u16("ConIn\0"),
        "two_texts": bytes([20, 27]) + u16("Windows Boot Manager\0SATA\0"),
        "free_format": bytes([200, 0]) + u16("Boot%04x %s-%lX %d %c %a %% %q\0") + u16("arg\0"),
    },
}


def partition_guid(n):
    """The unique GUID the host platform gives GPT partition n of a disk."""
    return struct.pack("<IHH", 0x6E0B9F1A, 0x2C4D, 0x4E5F) + bytes([0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, n])


def hd(n, start=0x800 * 1, size=0x800):
    return node(4, 1, struct.pack("<IQQ", n, start * n, size) + partition_guid(n) + bytes([2, 2]))


def instances(*paths):
    """Paths (each ending in END) joined into one multi-instance path."""
    return b"".join(p[:-4] + END_INSTANCE for p in paths[:-1]) + paths[-1]


def expansion(hddp, option=b""):
    """Input of the path expansion target: 16-bit HDDP size, HDDP, option path."""
    return struct.pack("<H", len(hddp)) + hddp + option


SATA_DISK = ACPI + node(1, 1, bytes([0, 0x17])) + SATA
PART1 = SATA_DISK + hd(1) + END
PART2 = SATA_DISK + hd(2) + END
OTHER_DISKS = [ACPI + node(1, 1, bytes([0, 0x17])) + node(3, 0x12, struct.pack("<HHH", p, 0xFFFF, 0)) + hd(1) + END
               for p in range(1, 13)]
SEEDS["path_expansion"] = {
    "miss": expansion(b""),
    "cache_hit": expansion(PART1, hd(1) + FILE + END),
    "cache_second": expansion(instances(PART2, PART1), hd(1) + FILE + END),
    "cache_full": expansion(instances(*OTHER_DISKS[:12])),
    "cache_thirteen_stale": expansion(instances(*OTHER_DISKS[:11], PART2, PART1)),
    "cache_damaged": expansion(PART1[:-4] + node(0x7F, 0xFF, b"\0")),
    "cache_zero_node": expansion(PART1[:8] + bytes([1, 1, 0, 0]) + END),
    "whole_usb_stick": expansion(b"", ACPI + node(1, 1, bytes([0, 0x14])) + node(3, 5, bytes([3, 0])) + END),
    "usb_class": expansion(b"", node(3, 0x0F, struct.pack("<HHBBB", 0xFFFF, 0xFFFF, 8, 6, 0x50)) + FILE + END),
}


# Archives of a machine's efivarfs, as `tar -C /sys/firmware/efi/efivars -cf`
# writes them (the root entry "./" first), and the ways they go wrong.
GLOBAL_FILE = "-8be4df61-93ca-11d2-aa0d-00e098032b8c"


def tar(entries, compression=""):
    import io
    import tarfile

    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:" + compression, format=tarfile.GNU_FORMAT) as t:
        for name, kind, data in entries:
            info = tarfile.TarInfo(name)
            info.mtime, info.mode = 0, 0o644
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
            elif kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, data.decode()
            elif kind == "hardlink":
                info.type, info.linkname = tarfile.LNKTYPE, data.decode()
            else:
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if kind == "file" else None)
    data = out.getvalue()
    if compression == "gz":
        data = data[:4] + bytes(4) + data[8:]  # no time stamp in the gzip header
    return data


def efivar(name, attributes, data):
    return ("./" + name + GLOBAL_FILE, "file", struct.pack("<I", attributes) + data)


MACHINE = [
    ("./", "dir", b""),
    efivar("BootOrder", 7, struct.pack("<HH", 0, 1)),
    efivar("Boot0000", 7, load_option(1, "debian", hd(1) + FILE + END)),
    efivar("PK", 0x27, bytes(32)),
    efivar("SecureBoot", 6, b"\x01"),
    efivar("BootCurrent", 6, b"\x00\x00"),
]
SEEDS["efivarfs_snapshot"] = {
    "machine": tar(MACHINE),
    "machine_gzip": tar(MACHINE, "gz"),
    "symlink": tar(MACHINE + [("./Link" + GLOBAL_FILE, "symlink", b"Boot0000" + GLOBAL_FILE.encode())]),
    "hardlink": tar(MACHINE + [("./Hard" + GLOBAL_FILE, "hardlink", b"./Boot0000" + GLOBAL_FILE.encode())]),
    "outside_root": tar(MACHINE + [("../Up" + GLOBAL_FILE, "file", b"\x07\0\0\0\x01")]),
    "subdirectory": tar(MACHINE + [("./sub/", "dir", b""), ("./sub/X" + GLOBAL_FILE, "file", b"\x07\0\0\0\x01")]),
    "duplicate": tar(MACHINE + [("Boot0000" + GLOBAL_FILE, "file", b"\x07\0\0\0\x01")]),
    "short": tar(MACHINE + [("./Short" + GLOBAL_FILE, "file", b"\x07\0")]),
}


def bbs_entry(priority=0xFFFE, device=0, function=0, device_type=2, mfg=(0, 0), desc=(0, 0), ibv1=0, ibv2=0,
              cls=0, subclass=0, flags=0):
    """A packed 69-byte BBS_TABLE entry; texts as (segment, offset)."""
    e = struct.pack("<HIIIBBHHHHHHHH", priority, 0, device, function, cls, subclass, mfg[1], mfg[0],
                    device_type, flags, 0, 0, desc[1], desc[0])
    e += bytes(61 - len(e)) + struct.pack("<II", ibv1, ibv2)
    assert len(e) == 69
    return e


def length_records(*items):
    """Records of [length][bytes]: the Boot#### data of the legacy reconciliation target."""
    return b"".join(bytes([len(body)]) + body for body in items)


BBS_NODE_CD = node(5, 1, struct.pack("<HH", 3, 0) + b"Intel USBr\0")
USB_TAIL = ACPI + node(1, 1, bytes([0, 0x14])) + node(3, 5, bytes([0xFF, 0xFF])) + END


def iso_medium(bootable=True, catalog=20, block=2048):
    """A medium with an El Torito boot record at block 17 and its catalog."""
    medium = bytearray(block * (catalog + 2))
    at = 17 * block
    medium[at] = 0
    medium[at + 1:at + 6] = b"CD001"
    medium[at + 7:at + 30] = b"EL TORITO SPECIFICATION"
    medium[at + 0x47:at + 0x4B] = struct.pack("<I", catalog)
    c = catalog * block
    if c + 64 <= len(medium):
        medium[c] = 1
        medium[c + 0x1E] = 0x55
        medium[c + 0x1F] = 0xAA
        medium[c + 0x20] = 0x88 if bootable else 0
    return bytes(medium)


SEEDS["bbs_description"] = {
    "both_texts": b"\0" + bbs_entry(mfg=(0x9000, 0), desc=(0x9000, 8)) + b"ACME\0\0\0\0Disk 1\0",
    "same_pointer": b"\0" + bbs_entry(mfg=(0x9000, 0), desc=(0x9000, 0)) + b"Same\0",
    "no_nul": b"\0" + bbs_entry(mfg=(0x9000, 0)) + b"M" * 80,
    "high_bytes": b"\0" + bbs_entry(device_type=3, mfg=(0x9000, 0)) + b"Caf\xe9\0",
    "past_low_memory": b"\0" + bbs_entry(mfg=(0xFFFF, 0x10), desc=(0xA000, 0)),
    "small_buffer": b"\x09" + bbs_entry(desc=(0x9000, 0)) + b"Long description text\0",
}
SEEDS["eltorito"] = {
    "bootable": b"\x01\x00" + iso_medium(),
    "not_bootable": b"\x01\x00" + iso_medium(bootable=False),
    "media_changed": b"\x01\x01" + iso_medium(),
    "catalog_past_medium": b"\x01\x00" + iso_medium(catalog=0x100000)[:2048 * 18],
    "small_blocks": b"\x00\x00" + iso_medium(block=512),
}
SEEDS["legacy_reconcile"] = {
    "usb_cd_and_disk": bytes([19]) + bytes(69 * 18) + bbs_entry(device=0x14, device_type=3)
    + length_records(load_option(1, "Intel USBr", BBS_NODE_CD + USB_TAIL, struct.pack("<H", 18), 8)),
    "stale_index": bytes([4]) + bbs_entry(priority=0xFFFF) * 4
    + length_records(load_option(1, "Harddisk", node(5, 1, struct.pack("<HH", 2, 0) + b"Harddisk\0") + END,
                          struct.pack("<H", 9), 16)),
    "truncated_bbs_node": bytes([1]) + bbs_entry()
    + length_records(load_option(1, "X", node(5, 1, b"\x02") + END, struct.pack("<H", 0), 16)),
    "nvme_entry": bytes([2]) + bbs_entry(priority=0) + bbs_entry(device=0x1D, cls=1, subclass=8, ibv2=1),
}

VARIABLE_ARCH = bytes.fromhex("E268561E8184D411BCF10080C73C8881")
VARIABLE_WRITE_ARCH = bytes.fromhex("18F841646263444EB5707DBA31DD2453")
SEEDS["dependency_expression"] = {
    "driver": b"\x02" + VARIABLE_ARCH + b"\x02" + VARIABLE_WRITE_ARCH + b"\x03\x08",
    "true": b"\x06\x08",
    "before": b"\x00" + VARIABLE_ARCH + b"\x08",
    "sor_not": b"\x09\x02" + VARIABLE_ARCH + b"\x05\x08",
    "cut_guid": b"\x02" + VARIABLE_ARCH[:7],
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
