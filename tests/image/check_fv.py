#!/usr/bin/python3
"""Checks the driver's firmware volume with a real client, UEFIExtract.

UEFIExtract unpacks the volume; the driver's file must be a DXE driver named
by the driver's file GUID, with "AmtBootDxe" as its name, the dependency
expression tools/make_fv.py writes, and a PE32 section whose body is
AmtBootDxe.efi byte for byte, and a version section that carries the
project version. The standalone
FFS file must be the file the volume holds.

    check_fv.py VOLUME IMAGE FFS WORKDIR VERSION
"""
import os
import shutil
import subprocess
import sys

FILE_GUID = "D77C900D-A1C7-41C5-B989-0C3D37FCA432"


def info(folder):
    with open(os.path.join(folder, "info.txt"), encoding="utf-8", errors="replace") as f:
        return f.read()


def main(volume, image, ffs, workdir, version):
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    copy = os.path.join(workdir, "AmtBootDxe.fv")
    shutil.copy(volume, copy)
    # "not a single Volume Top File is found" is printed for any volume
    # without a reset vector file: not an error.
    run = subprocess.run(["UEFIExtract", copy, "all"], capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout, run.stderr)
        return f"UEFIExtract failed with {run.returncode}"
    problems = []
    files = []
    for root, dirs, _ in os.walk(copy + ".dump"):
        for d in dirs:
            path = os.path.join(root, d)
            if f"File GUID: {FILE_GUID}" in info(path):
                files.append(path)
    if len(files) != 1:
        return f"{len(files)} files named {FILE_GUID} in the volume, want 1"
    driver = files[0]
    text = info(driver)
    for want in ("Subtype: DXE driver", "Text: AmtBootDxe", "Header checksum: ", "Data checksum: "):
        if want not in text:
            problems.append(f"the driver's file info lacks {want!r}")
    for line in text.splitlines():
        if "checksum" in line and not line.endswith("valid"):
            problems.append(line)
    sections = {}
    for d in sorted(os.listdir(driver)):
        path = os.path.join(driver, d)
        if os.path.isdir(path):
            kind = [l for l in info(path).splitlines() if l.startswith("Subtype: ")]
            sections[kind[0][len("Subtype: "):] if kind else d] = path
    pe32 = sections.get("PE32 image")
    if pe32 is None:
        problems.append(f"no PE32 section among {sorted(sections)}")
    else:
        with open(os.path.join(pe32, "body.bin"), "rb") as f, open(image, "rb") as g:
            if f.read() != g.read():
                problems.append("the PE32 section's body differs from AmtBootDxe.efi")
    depex = sections.get("DXE dependency")
    if depex is None:
        problems.append("no DXE dependency section")
    elif ("PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881\nPUSH 6441F818-6362-4E44-B570-7DBA31DD2453\nAND\nEND"
          not in info(depex)):
        problems.append("the dependency expression is not the variable architectural protocols, read and write")
    version_section = sections.get("Version")
    if version_section is None:
        problems.append("no version section")
    else:
        want = f"Version string: {version}"
        if want not in info(version_section):
            problems.append(f"the version section does not say {want!r}")
    if "UI" not in sections:
        problems.append("no user-interface section")
    with open(os.path.join(driver, "header.bin"), "rb") as h, open(os.path.join(driver, "body.bin"), "rb") as b, \
            open(ffs, "rb") as f:
        if h.read() + b.read() != f.read():
            problems.append("AmtBootDxe.ffs is not the file the volume holds")
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print(f"{volume}: UEFIExtract finds the driver; its PE32 body is {image} byte for byte")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
