#!/usr/bin/python3
"""Checks that the driver image is what firmware will accept as a DXE driver.

Read with pefile, an independent PE parser, so a fault in our own PE
handling cannot hide a fault in the image.

    check_image.py [--delete-if-bad] IMAGE

Exits 1 and prints each problem when the image is not acceptable; with
--delete-if-bad the image is removed too, so that the build step that made
it fails again on its next run instead of keeping a bad image.
"""
import argparse
import os
import sys

import pefile

IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
PAGE_SIZE = 0x1000
# The base relocation types a 64-bit image may hold: padding entries and
# 64-bit absolute addresses. A loader that meets any other type refuses the
# image or, worse, patches the wrong width.
RELOCATION_TYPES = {
    pefile.RELOCATION_TYPE["IMAGE_REL_BASED_ABSOLUTE"]: "ABSOLUTE",
    pefile.RELOCATION_TYPE["IMAGE_REL_BASED_DIR64"]: "DIR64",
}


def section_name(s):
    return s.Name.rstrip(b"\0").decode(errors="replace")


def problems_of(pe):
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
    if opt.SectionAlignment % PAGE_SIZE != 0:
        problems.append(f"section alignment {opt.SectionAlignment:#x}, want a multiple of {PAGE_SIZE:#x}")
    dirs = opt.DATA_DIRECTORY
    imp = dirs[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    if imp.VirtualAddress != 0 or imp.Size != 0:
        problems.append("has an import directory")
    reloc = dirs[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if reloc.VirtualAddress == 0 or reloc.Size == 0:
        problems.append("no base relocation directory")
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for entry in block.entries:
            if entry.type not in RELOCATION_TYPES:
                problems.append(f"base relocation of type {entry.type} at {entry.rva:#x}, "
                                f"want only {' and '.join(sorted(RELOCATION_TYPES.values()))}")
    for s in pe.sections:
        if s.Characteristics & IMAGE_SCN_MEM_EXECUTE and s.Characteristics & IMAGE_SCN_MEM_WRITE:
            problems.append(f"section {section_name(s)} is both writable and executable")
        if s.VirtualAddress % PAGE_SIZE != 0:
            problems.append(f"section {section_name(s)} at {s.VirtualAddress:#x}, "
                            f"not aligned to {PAGE_SIZE:#x}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--delete-if-bad", action="store_true",
                        help="remove the image when it fails the check")
    parser.add_argument("image")
    args = parser.parse_args()
    path = args.image

    try:
        pe = pefile.PE(path, fast_load=False)
    except pefile.PEFormatError as e:
        pe = None
        problems = [f"not a PE image: {e}"]
    else:
        problems = problems_of(pe)
        opt = pe.OPTIONAL_HEADER
        print(f"{path}: {os.path.getsize(path)} bytes on disk, SizeOfImage {opt.SizeOfImage} bytes, "
              f"entry {opt.AddressOfEntryPoint:#x}, {len(pe.sections)} sections")
        for s in pe.sections:
            print(f"  {section_name(s):8} at {s.VirtualAddress:#07x} raw {s.SizeOfRawData:7} "
                  f"virtual {s.Misc_VirtualSize:7} flags {s.Characteristics:#010x}")
        pe.close()
    for p in problems:
        print("FAIL:", p)
    if problems and args.delete_if_bad:
        os.remove(path)
        print(f"{path}: removed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
