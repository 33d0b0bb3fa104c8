#!/usr/bin/python3
"""Finds the HII string packages in AmtBootDxe.efi and checks them against the string tables.

Reads the image as a firmware engineer's tool would, without the driver's code
or the generator: the PE32+ section table gives the sections' raw data, in
which every UEFI string package (EFI_HII_STRING_PACKAGE_HDR, type 0x04) is
found by its header and its string blocks are decoded (UCS-2 strings, skips,
the end block). Packages that follow one another behind a 32-bit array length
form one package array, as the build tools lay a driver's packages out.

    check_string_packages.py IMAGE TABLE [TABLE ...]

Each TABLE (a string table as in core/strings/ or preboot_auth/strings/) must
appear as one package array: its languages in the table's order, each with
exactly the table's strings. Exit status 0 when every table is found.
"""

import json
import re
import struct
import sys

STRINGS_TYPE = 0x04
FIXED_HEADER = 46
SIBT_END, SIBT_UCS2, SIBT_SKIP2, SIBT_SKIP1 = 0x00, 0x14, 0x21, 0x22
LANGUAGE = re.compile(rb"[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*")


def sections(image):
    if image[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    count = struct.unpack_from("<H", image, pe + 6)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional_size
    for k in range(count):
        entry = table + 40 * k
        name = image[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        raw_size, raw_offset = struct.unpack_from("<II", image, entry + 16)
        yield name, image[raw_offset:raw_offset + raw_size]


def string_package_at(data, at):
    """(length, language, {id: text}) of a well-formed string package at `at`, else None."""
    if at + FIXED_HEADER > len(data):
        return None
    word, header_size, info_offset = struct.unpack_from("<III", data, at)
    length, kind = word & 0xFFFFFF, word >> 24
    if kind != STRINGS_TYPE or header_size <= FIXED_HEADER or info_offset != header_size:
        return None
    if length < header_size + 1 or at + length > len(data):
        return None
    tag = data[at + FIXED_HEADER:at + header_size]
    if not tag.endswith(b"\0") or not LANGUAGE.fullmatch(tag[:-1]):
        return None
    strings, string_id, p, end = {}, 1, at + header_size, at + length
    while p < end:
        block = data[p]
        p += 1
        if block == SIBT_END:
            return (length, tag[:-1].decode("ascii"), strings) if p == end else None
        if block == SIBT_UCS2:
            q = p
            while q + 1 < end and data[q:q + 2] != b"\0\0":
                q += 2
            if q + 1 >= end:
                return None
            strings[string_id] = data[p:q].decode("utf-16-le")
            string_id, p = string_id + 1, q + 2
        elif block == SIBT_SKIP1 and p < end:
            string_id, p = string_id + data[p], p + 1
        elif block == SIBT_SKIP2 and p + 1 < end:
            string_id, p = string_id + struct.unpack_from("<H", data, p)[0], p + 2
        else:
            return None
    return None


def package_arrays(data):
    """Every package array in `data`: [(language, strings), ...] per array."""
    arrays, at = [], 4
    while at + FIXED_HEADER <= len(data):
        first = string_package_at(data, at)
        if first is None:
            at += 1
            continue
        packages, p = [], at
        while (found := string_package_at(data, p)) is not None:
            packages.append((found[1], found[2]))
            p += found[0]
        declared = struct.unpack_from("<I", data, at - 4)[0]
        if declared == p - at + 4:
            arrays.append(packages)
        at = p
    return arrays


def read_table(path):
    packages = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            m = re.fullmatch(r"language\s+(\S+)", line)
            if m:
                packages.append((m.group(1), {}))
                continue
            number, text = line.split(None, 1)
            packages[-1][1][int(number)] = json.loads(text)
    return packages


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    with open(argv[0], "rb") as f:
        image = f.read()
    found = []
    for name, data in sections(image):
        for array in package_arrays(data):
            found.append((name, array))
    failures = []
    for table_path in argv[1:]:
        table = read_table(table_path)
        matches = [name for name, array in found if array == table]
        if not matches:
            languages = [[language for language, _ in array] for _, array in found]
            failures.append(f"{table_path}: no package array in the image holds its {len(table)} languages "
                            f"and strings; the image's arrays: {languages}")
        else:
            print(f"{table_path}: {len(table)} string packages in section {matches[0]}")
    for message in failures:
        print(message, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
