#!/usr/bin/python3
"""The image check refuses images a firmware loader would not take.

Each case changes one field of a copy of the built image and expects
check_image.py --delete-if-bad to fail with its message and remove the copy;
the unchanged copy must pass and stay.

    check_image_refuses.py IMAGE WORK_DIR
"""
import os
import shutil
import subprocess
import sys

import pefile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_image.py")
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_REL_BASED_HIGHLOW = pefile.RELOCATION_TYPE["IMAGE_REL_BASED_HIGHLOW"]


def section(pe, name):
    return next(s for s in pe.sections if s.Name.rstrip(b"\0") == name)


def small_section_alignment(pe):
    pe.OPTIONAL_HEADER.SectionAlignment = 0x200


def unaligned_section(pe):
    data = section(pe, b".data")
    data.VirtualAddress += 0x200
    # The message names the address, which moves as the code grows.
    return f"section .data at {data.VirtualAddress:#x}, not aligned to 0x1000"


def highlow_relocation(pe):
    entry = next(e for block in pe.DIRECTORY_ENTRY_BASERELOC for e in block.entries
                 if e.type == pefile.RELOCATION_TYPE["IMAGE_REL_BASED_DIR64"])
    entry.struct.Data = (IMAGE_REL_BASED_HIGHLOW << 12) | (entry.struct.Data & 0xFFF)


def writable_code(pe):
    section(pe, b".text").Characteristics |= IMAGE_SCN_MEM_WRITE


def application_subsystem(pe):
    pe.OPTIONAL_HEADER.Subsystem = 10


CASES = [
    (small_section_alignment, "section alignment 0x200"),
    (unaligned_section, None),
    (highlow_relocation, f"base relocation of type {IMAGE_REL_BASED_HIGHLOW}"),
    (writable_code, "section .text is both writable and executable"),
    (application_subsystem, "subsystem 10"),
]


def check(path):
    return subprocess.run([sys.executable, CHECK, "--delete-if-bad", path],
                          capture_output=True, text=True)


def main(image, work):
    os.makedirs(work, exist_ok=True)
    failures = []

    good = os.path.join(work, "unchanged.efi")
    shutil.copyfile(image, good)
    result = check(good)
    if result.returncode != 0 or not os.path.exists(good):
        failures.append(f"unchanged image refused or removed:\n{result.stdout}")

    for change, message in CASES:
        path = os.path.join(work, f"{change.__name__}.efi")
        pe = pefile.PE(image)
        message = change(pe) or message
        pe.write(filename=path)
        pe.close()
        result = check(path)
        if result.returncode != 1 or f"FAIL: {message}" not in result.stdout:
            failures.append(f"{change.__name__}: want exit 1 and 'FAIL: {message}', got exit "
                            f"{result.returncode}:\n{result.stdout}{result.stderr}")
        elif os.path.exists(path):
            failures.append(f"{change.__name__}: refused but not removed")
        else:
            print(f"{change.__name__}: refused ({message})")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
