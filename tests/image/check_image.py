#!/usr/bin/python3
"""Checks that the driver image is what firmware will accept as a DXE driver.

Read with pefile, an independent PE parser, so a fault in our own PE
handling cannot hide a fault in the image.
"""
import sys

import pefile

IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000


def main(path):
    pe = pefile.PE(path, fast_load=False)
    problems = []
    opt = pe.OPTIONAL_HEADER
    if opt.Magic != 0x20B:
        problems.append(f"optional header magic {opt.Magic:#x}, want 0x20b (PE32+)")
    if pe.FILE_HEADER.Machine != 0x8664:
        problems.append(f"machine {pe.FILE_HEADER.Machine:#x}, want 0x8664")
    if opt.Subsystem != 11:
        problems.append(f"subsystem {opt.Subsystem}, want 11 (EFI boot service driver)")
    if opt.AddressOfEntryPoint == 0:
        problems.append("no entry point")
    dirs = opt.DATA_DIRECTORY
    imp = dirs[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    if imp.VirtualAddress != 0 or imp.Size != 0:
        problems.append("has an import directory")
    reloc = dirs[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if reloc.VirtualAddress == 0 or reloc.Size == 0:
        problems.append("no base relocation directory")
    for s in pe.sections:
        if s.Characteristics & IMAGE_SCN_MEM_EXECUTE and s.Characteristics & IMAGE_SCN_MEM_WRITE:
            name = s.Name.rstrip(b"\0").decode(errors="replace")
            problems.append(f"section {name} is both writable and executable")
    with open(path, "rb") as f:
        size = len(f.read())
    print(f"{path}: {size} bytes on disk, SizeOfImage {opt.SizeOfImage} bytes, "
          f"entry {opt.AddressOfEntryPoint:#x}, {len(pe.sections)} sections")
    for s in pe.sections:
        name = s.Name.rstrip(b"\0").decode(errors="replace")
        print(f"  {name:8} raw {s.SizeOfRawData:7} "
              f"virtual {s.Misc_VirtualSize:7} flags {s.Characteristics:#010x}")
    for p in problems:
        print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
