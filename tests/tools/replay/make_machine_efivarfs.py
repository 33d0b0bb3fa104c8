#!/usr/bin/env python3
"""Writes the efivarfs directory of a Linux machine as test data.

    make_machine_efivarfs.py DIR

What /sys/firmware/efi/efivars shows on a desktop that runs Debian and
Ubuntu from one EFI system partition and once ran Windows: one file per
variable, named Name-GUID (the GUID in lower case), holding the 4-byte
little-endian attributes and then the data. The boot options are what the
installers wrote (grub-install through efibootmgr: short-form HD() paths on
the GPT partition, shim first), the firmware's network option, and a stale
Windows option that is no longer in BootOrder. Besides them: the console and
language variables, the Secure Boot keys (authenticated, 0x27), the
firmware's read-only state variables, and volatile ones the import drops.
"""
import os
import struct
import sys
import uuid

GLOBAL = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
IMAGE_SECURITY = "d719b2cb-3d3a-4596-a3bc-dad00e67656f"
SHIM = "605dab50-e046-4300-abb6-3dd810dd8b23"
SYSTEMD = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
CERT_X509 = "a5c059a1-94e4-4aa7-87b5-ab155c2bf072"
CERT_SHA256 = "c1c41626-504c-4092-aca9-41f936934328"

# The EFI system partition of the disk (partition 1, 16 MiB from 1 MiB).
ESP = "6e0b9f1a-2c4d-4e5f-8011-223344556601"
# A partition of a disk that has since been replaced.
OLD_WINDOWS = "0b3d2a1c-9e8f-4a7b-8c6d-5e4f3a2b1c0d"

NV_BS_RT = 0x07
BS_RT = 0x06
NV_BS_RT_AT = 0x27


def u16(text):
    return text.encode("utf-16-le") + b"\0\0"


def node(kind, subtype, body):
    return struct.pack("<BBH", kind, subtype, 4 + len(body)) + body


END = node(0x7F, 0xFF, b"")


def pci_root():
    return node(2, 1, struct.pack("<II", 0x0A0341D0, 0))


def pci(device, function):
    return node(1, 1, struct.pack("<BB", function, device))


def hd(number, start, size, partition_guid):
    return node(4, 1, struct.pack("<IQQ16sBB", number, start, size, uuid.UUID(partition_guid).bytes_le, 2, 2))


def file_path(path):
    return node(4, 4, u16(path))


def mac(address):
    return node(3, 11, bytes.fromhex(address).ljust(32, b"\0") + b"\x01")


def ipv4():
    return node(3, 12, bytes(4) + bytes(4) + struct.pack("<HHHB", 0, 0, 0, 0) + bytes(8))


def load_option(attributes, description, path, optional=b""):
    return struct.pack("<IH", attributes, len(path)) + u16(description) + path + optional


def signature_list(kind, owner, data):
    # EFI_SIGNATURE_LIST with one EFI_SIGNATURE_DATA (owner GUID + data).
    entry = uuid.UUID(owner).bytes_le + data
    return uuid.UUID(kind).bytes_le + struct.pack("<III", 28 + len(entry), 0, len(entry)) + entry


def variable_writer(out):
    """A function that writes one efivarfs file into the folder out (made if
    missing): NAME-GUID holding the attributes, then the data."""
    os.makedirs(out, exist_ok=True)

    def var(name, guid, attributes, data):
        with open(os.path.join(out, f"{name}-{guid}"), "wb") as f:
            f.write(struct.pack("<I", attributes) + data)
    return var


def main():
    var = variable_writer(sys.argv[1])

    esp = lambda loader: hd(1, 0x800, 0x8000, ESP) + file_path(loader) + END
    var("Boot0000", GLOBAL, NV_BS_RT, load_option(1, "debian", esp("\\EFI\\debian\\shimx64.efi")))
    var("Boot0001", GLOBAL, NV_BS_RT, load_option(1, "ubuntu", esp("\\EFI\\ubuntu\\grubx64.efi")))
    network = pci_root() + pci(0x1F, 6) + mac("0011223344aa") + ipv4() + END
    var("Boot0002", GLOBAL, NV_BS_RT, load_option(1, "UEFI: PXE IPv4 Intel(R) Ethernet Connection I219-LM", network))
    windows = hd(2, 0x109000, 0x2000000, OLD_WINDOWS) + file_path("\\EFI\\Microsoft\\Boot\\bootmgfw.efi") + END
    var("Boot0003", GLOBAL, NV_BS_RT, load_option(1, "Windows Boot Manager", windows, b"WINDOWS\0\x01\0\0\0"))
    var("BootOrder", GLOBAL, NV_BS_RT, struct.pack("<HHH", 0, 1, 2))
    var("Timeout", GLOBAL, NV_BS_RT, struct.pack("<H", 1))
    var("BootCurrent", GLOBAL, BS_RT, struct.pack("<H", 0))

    keyboard = pci_root() + pci(0x1F, 0) + node(2, 1, struct.pack("<II", 0x030341D0, 0)) + END
    display = pci_root() + pci(0x02, 0) + node(2, 3, struct.pack("<I", 0x80010100)) + END
    var("ConIn", GLOBAL, NV_BS_RT, keyboard)
    var("ConOut", GLOBAL, NV_BS_RT, display)
    var("ErrOut", GLOBAL, NV_BS_RT, display)
    var("ConInDev", GLOBAL, BS_RT, keyboard)
    var("ConOutDev", GLOBAL, BS_RT, display)
    var("PlatformLang", GLOBAL, NV_BS_RT, b"en-US\0")
    var("Lang", GLOBAL, NV_BS_RT, b"eng\0")
    var("PlatformLangCodes", GLOBAL, BS_RT, b"en-US;fr-FR;de-DE\0")
    var("LangCodes", GLOBAL, BS_RT, b"engfradeu\0")
    var("OsIndicationsSupported", GLOBAL, BS_RT, struct.pack("<Q", 0x1))

    vendor_owner = "77fa9abd-0359-4d32-bd60-28f4e78f784b"
    var("PK", GLOBAL, NV_BS_RT_AT, signature_list(CERT_X509, vendor_owner, b"\x30\x82\x01\x0a" + bytes(16)))
    var("KEK", GLOBAL, NV_BS_RT_AT, signature_list(CERT_X509, vendor_owner, b"\x30\x82\x02\x0b" + bytes(24)))
    var("db", IMAGE_SECURITY, NV_BS_RT_AT, signature_list(CERT_X509, vendor_owner, b"\x30\x82\x03\x0c" + bytes(32)))
    var("dbx", IMAGE_SECURITY, NV_BS_RT_AT, signature_list(CERT_SHA256, vendor_owner, bytes(range(32))))
    var("SecureBoot", GLOBAL, BS_RT, b"\x01")
    var("SetupMode", GLOBAL, BS_RT, b"\x00")
    var("AuditMode", GLOBAL, BS_RT, b"\x00")
    var("DeployedMode", GLOBAL, BS_RT, b"\x00")
    var("VendorKeys", GLOBAL, BS_RT, b"\x01")

    # What shim and systemd leave for the OS.
    var("MokListRT", SHIM, BS_RT, signature_list(CERT_X509, SHIM, b"\x30\x82\x04\x0d" + bytes(8)))
    var("SbatLevelRT", SHIM, BS_RT, b"sbat,1,2021030218\n")
    var("LoaderEntryDefault", SYSTEMD, NV_BS_RT, u16("debian.conf")[:-2])


if __name__ == "__main__":
    main()
