#!/usr/bin/python3
"""Packs AmtBootDxe.efi as integrators take it: an FFS file and a firmware volume.

Layouts from the PI Specification (volume 3, firmware storage):

- The FFS file: type EFI_FV_FILETYPE_DRIVER, named by the driver's file GUID,
  holding a DXE dependency section, the PE32 section with the image byte for
  byte, a version section (the build number, then the project version as a
  UCS-2 string) and a user-interface section "AmtBootDxe". Sections start on 4-byte
  boundaries. The header checksum makes the header bytes (State and the file
  checksum taken as 0) sum to 0; the file checksum is the fixed 0xAA of a file
  without FFS_ATTRIB_CHECKSUM. State says header and data valid, written for
  an erase polarity of 1 (the bits inverted).
- The volume: the FFS2 file system, erase polarity 1, 4 KiB blocks, one file
  8-byte aligned after the header, the rest erased (0xFF); the header
  checksum makes its 16-bit words sum to 0.

The dependency expression: the variable architectural protocols, read and
write. Start-up reads variables (the factory CIRA switch, the ASF boot
options) and writes them (the secure boot settings the first load of the ASF
record restores), which works from the moment the variable driver has
installed both; every other protocol start-up uses is
looked up when present and waited for by notification (the ME-ready
protocol), so that no other protocol may keep the driver from starting.

The output depends only on the image and the version: the same inputs give the
same bytes.
"""
import argparse
import struct
import sys
import uuid

DRIVER_FILE_GUID = "D77C900D-A1C7-41C5-B989-0C3D37FCA432"
FFS2_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
VARIABLE_ARCH_GUID = "1E5668E2-8481-11D4-BCF1-0080C73C8881"
VARIABLE_WRITE_ARCH_GUID = "6441F818-6362-4E44-B570-7DBA31DD2453"

FILETYPE_DRIVER = 0x07
SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
DEPEX_PUSH, DEPEX_AND, DEPEX_END = 0x02, 0x03, 0x08
FILE_HEADER_CONSTRUCTION, FILE_HEADER_VALID, FILE_DATA_VALID = 0x01, 0x02, 0x04
FILE_CHECKSUM_NONE = 0xAA
FVB2_READ_ENABLED_CAP, FVB2_READ_STATUS = 0x1, 0x4
FVB2_MEMORY_MAPPED, FVB2_ERASE_POLARITY = 0x200, 0x800
FVB2_ALIGNMENT_8 = 0x00030000
BLOCK_SIZE = 0x1000


def guid(text):
    return uuid.UUID(text).bytes_le


def align(data, boundary, fill):
    return data + bytes([fill]) * (-len(data) % boundary)


def section(kind, body):
    size = 4 + len(body)
    if size >= 0xFFFFFF:
        sys.exit("make_fv: a section of 16 MiB or more needs the extended header")
    return struct.pack("<I", size | kind << 24) + body  # a 24-bit size, then the type


def depex():
    return (bytes([DEPEX_PUSH]) + guid(VARIABLE_ARCH_GUID) + bytes([DEPEX_PUSH]) + guid(VARIABLE_WRITE_ARCH_GUID) +
            bytes([DEPEX_AND, DEPEX_END]))


def version_section_body(version):
    """The build number is the version's third part (patch)."""
    parts = version.split(".")
    if len(parts) != 3 or not all(p.isdigit() for p in parts) or int(parts[2]) > 0xFFFF:
        sys.exit(f"make_fv: the version {version!r} is not MAJOR.MINOR.PATCH with a 16-bit PATCH")
    return struct.pack("<H", int(parts[2])) + (version + "\0").encode("utf-16-le")


def ffs_file(image, version):
    body = b""
    for kind, data in ((SECTION_DXE_DEPEX, depex()), (SECTION_PE32, image),
                       (SECTION_VERSION, version_section_body(version)),
                       (SECTION_USER_INTERFACE, "AmtBootDxe\0".encode("utf-16-le"))):
        body = align(body, 4, 0) + section(kind, data)
    size = 24 + len(body)
    if size >= 0xFFFFFF:
        sys.exit("make_fv: a file of 16 MiB or more needs the extended header")
    name = guid(DRIVER_FILE_GUID)
    size3 = struct.pack("<I", size)[:3]
    attributes = 0
    # Header checksum over the header with State and the file checksum as 0.
    partial = name + bytes([0, 0, FILETYPE_DRIVER, attributes]) + size3 + bytes([0])
    header_sum = (-sum(partial)) & 0xFF
    state = ~(FILE_HEADER_CONSTRUCTION | FILE_HEADER_VALID | FILE_DATA_VALID) & 0xFF  # erase polarity 1
    header = name + bytes([header_sum, FILE_CHECKSUM_NONE, FILETYPE_DRIVER, attributes]) + size3 + bytes([state])
    return header + body


def volume(ffs):
    header_length = 56 + 16  # the header and a block map of one entry and its terminator
    length = header_length + len(align(ffs, 8, 0xFF))
    length += -length % BLOCK_SIZE
    attributes = (FVB2_READ_ENABLED_CAP | FVB2_READ_STATUS | FVB2_MEMORY_MAPPED | FVB2_ERASE_POLARITY |
                  FVB2_ALIGNMENT_8)

    def header(checksum):
        return (bytes(16) + guid(FFS2_GUID) + struct.pack("<Q4sIHHHBB", length, b"_FVH", attributes, header_length,
                                                          checksum, 0, 0, 2) +
                struct.pack("<IIII", length // BLOCK_SIZE, BLOCK_SIZE, 0, 0))

    words = struct.unpack("<%dH" % (header_length // 2), header(0))
    fv = header((-sum(words)) & 0xFFFF) + ffs
    return fv + b"\xFF" * (length - len(fv))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True, help="AmtBootDxe.efi")
    parser.add_argument("--ffs", required=True, help="the FFS file to write")
    parser.add_argument("--fv", required=True, help="the firmware volume to write")
    parser.add_argument("--version", required=True, help="the project version, MAJOR.MINOR.PATCH")
    args = parser.parse_args()
    with open(args.image, "rb") as f:
        image = f.read()
    ffs = ffs_file(image, args.version)
    with open(args.ffs, "wb") as f:
        f.write(ffs)
    with open(args.fv, "wb") as f:
        f.write(volume(ffs))


if __name__ == "__main__":
    main()
