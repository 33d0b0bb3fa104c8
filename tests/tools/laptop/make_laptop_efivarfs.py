#!/usr/bin/env python3
"""Writes the efivarfs directory of a dual-boot laptop as test data.

    make_laptop_efivarfs.py DIR

Debian's shim and Windows Boot Manager as the installers write them
(short-form HD(1,GPT,...) paths on the one EFI system partition, BootOrder
0000,0001), the firmware's PXE IPv4 and IPv6 options, the Secure Boot keys
with a dbx of 20 KB of SHA-256 entries (what shipping laptops carry) and the
firmware's read-only state variables.
"""
import os
import struct
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "replay"))
from make_machine_efivarfs import (BS_RT, CERT_SHA256, CERT_X509, END, GLOBAL, IMAGE_SECURITY,  # noqa: E402
                                   NV_BS_RT, NV_BS_RT_AT, hd, file_path, ipv4, load_option, mac, node, pci,
                                   pci_root, signature_list, variable_writer)

# The EFI system partition of the NVMe disk (partition 1, 16 MiB from 1 MiB).
ESP = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c01"


def ipv6():
    # IPv6 device path node (type 3, subtype 13): addresses, ports, protocol,
    # origin, prefix length, gateway.
    return node(3, 13, bytes(16) + bytes(16) + struct.pack("<HHHB", 0, 0, 0, 0) + bytes([0]) + bytes(16))


def main():
    var = variable_writer(sys.argv[1])

    def esp(path):
        return hd(1, 2048, 32768, ESP) + file_path(path) + END

    var("Boot0000", GLOBAL, NV_BS_RT, load_option(1, "debian", esp("\\EFI\\debian\\shimx64.efi")))
    var("Boot0001", GLOBAL, NV_BS_RT,
        load_option(1, "Windows Boot Manager", esp("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), b"WINDOWS\0\x01\0\0\0"))
    nic = pci_root() + pci(0x1F, 6) + mac("0011223344aa")
    var("Boot0002", GLOBAL, NV_BS_RT, load_option(1, "UEFI: PXE IPv4 Intel(R) Ethernet Connection I219-LM",
                                                  nic + ipv4() + END))
    var("Boot0003", GLOBAL, NV_BS_RT, load_option(1, "UEFI: PXE IPv6 Intel(R) Ethernet Connection I219-LM",
                                                  nic + ipv6() + END))
    var("BootOrder", GLOBAL, NV_BS_RT, struct.pack("<HHHH", 0, 1, 2, 3))
    var("BootCurrent", GLOBAL, BS_RT, struct.pack("<H", 0))
    var("Timeout", GLOBAL, NV_BS_RT, struct.pack("<H", 0))

    owner = "77fa9abd-0359-4d32-bd60-28f4e78f784b"
    var("PK", GLOBAL, NV_BS_RT_AT, signature_list(CERT_X509, owner, b"\x30\x82\x01\x0a" + bytes(760)))
    var("KEK", GLOBAL, NV_BS_RT_AT, signature_list(CERT_X509, owner, b"\x30\x82\x02\x0b" + bytes(1500)))
    var("db", IMAGE_SECURITY, NV_BS_RT_AT, signature_list(CERT_X509, owner, b"\x30\x82\x03\x0c" + bytes(3000)))
    # 20 KB of SHA-256 entries: one list of 640 signatures of 16 + 32 bytes,
    # less the list header.
    hashes = b"".join(bytes([i & 0xFF, i >> 8]) + bytes(30) for i in range(426))
    dbx = b"".join(uuid.UUID(owner).bytes_le + hashes[i:i + 32] for i in range(0, len(hashes), 32))
    size = 16 + 32
    dbx_list = uuid.UUID(CERT_SHA256).bytes_le + struct.pack("<III", 28 + len(dbx), 0, size) + dbx
    var("dbx", IMAGE_SECURITY, NV_BS_RT_AT, dbx_list)
    var("SecureBoot", GLOBAL, BS_RT, b"\x01")
    var("SetupMode", GLOBAL, BS_RT, b"\x00")


if __name__ == "__main__":
    main()
