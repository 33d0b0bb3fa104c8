#!/usr/bin/python3
"""amtboot-sim check on scenarios and describe on the built image, FFS file and volume.

    check_describe.py AMTBOOT_SIM SOURCE_DIR IMAGE FFS VOLUME WORKDIR VERSION
"""
import os
import subprocess
import sys

# Scenario, exit code, lines the output must hold.
CHECKS = [
    ("default.json", 0, ["  missing (awaited): MEBx readiness {2C9BCC51-3E9D-4EFE-9BC3-E5823DE6F6C0}: "
                         "the MEBx launch waits until it is installed",
                         "  fact: OEM setup tables: present;",
                         "  fact: USB boot switch: on (QV_BootOptions byte 5)",
                         "  fact: CSM: absent; no legacy options, no legacy boots",
                         "  fact: ME policy: installed;",
                         "scenarios/default.json: nothing required is missing"]),
    ("startup_without_hii.json", 1, ["  missing (required): platform boot hook table {1B1872A5-8765-4AFA-ADCB-8C9E648A2A12}: "
                                     "nothing is filled: the platform cannot reach any hook",
                                     "  missing (required for AMT boots): AMT policy",
                                     "  fact: OEM setup tables: QV_UefiBootOrder, QV_LegacyBootOrder, QV_BootOptions missing",
                                     "  fact: USB boot switch: no QV_BootOptions",
                                     "  fact: ME policy: not installed; every policy query answers FALSE",
                                     "something required is missing"]),
    ("legacy_boot_priorities.json", 1, ["  fact: CSM: present; legacy options are made and legacy boots run",
                                        "  fact: USB boot switch: off (QV_BootOptions byte 5)"]),
]


def run(args, cwd):
    return subprocess.run(args, capture_output=True, text=True, cwd=cwd)


def holds(output, want):
    return any(line.startswith(want) or (want.startswith("scenarios/") and line == want) or want in line
               for line in output.splitlines())


def main(sim, source, image, ffs, volume, workdir, version):
    os.makedirs(workdir, exist_ok=True)
    problems = []
    for scenario, code, lines in CHECKS:
        r = run([sim, "check", "scenarios/" + scenario], source)
        if r.returncode != code:
            problems.append(f"check {scenario}: exit {r.returncode}, want {code}\n{r.stdout}{r.stderr}")
        for want in lines:
            if not holds(r.stdout, want):
                problems.append(f"check {scenario}: no line {want!r}")
    bad = os.path.join(workdir, "bad.json")
    open(bad, "w").write('{"platform": 3}')
    r = run([sim, "check", bad], source)
    if r.returncode != 2 or bad not in r.stderr:
        problems.append(f"check of a bad file: exit {r.returncode}, {r.stderr!r}")

    image_lines = ["machine: x86-64 (0x8664)", "subsystem: EFI boot service driver (11)",
                   "image version: " + ".".join(version.split(".")[:2]), "entry RVA: 0x", "section .text: RVA 0x1000",
                   "section .reloc:", "relocations: ", "signature: none (no security directory)",
                   "format: PE32+, %d bytes" % os.path.getsize(image)]
    ffs_lines = ["file: D77C900D-A1C7-41C5-B989-0C3D37FCA432 (AmtBootDriver), type DXE driver (0x7)",
                 "PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881 (EfiVariableArch)",
                 "PUSH 6441F818-6362-4E44-B570-7DBA31DD2453 (EfiVariableWriteArch)", "AND", "END",
                 f'section version (0x14), {2 + 2 * (len(version) + 1)} bytes: version "{version}", build 0',
                 'section user interface (0x15), 22 bytes: name "AmtBootDxe"'] + image_lines
    cases = [(image, image_lines), (ffs, ["format: FFS file, %d bytes" % os.path.getsize(ffs)] + ffs_lines),
             (volume, ["format: firmware volume, %d bytes" % os.path.getsize(volume),
                       "file system 8C8CE578-8A3D-4F1C-9935-896185C32DD3, erase polarity 1, 1 files"] + ffs_lines)]
    for path, lines in cases:
        r = run([sim, "describe", path], workdir)
        if r.returncode != 0:
            problems.append(f"describe {path}: exit {r.returncode}: {r.stderr}")
        for want in lines:
            if not holds(r.stdout, want):
                problems.append(f"describe {path}: no line {want!r}")

    # Refused with exit 2 and the reason.
    data = {p: open(p, "rb").read() for p in (image, ffs, volume)}
    signed = bytearray(data[image])
    refusals = [("image.efi", data[image][:300], "optional header too short"),
                ("cut.ffs", data[ffs][:3000], "a file's size lies outside the volume"),
                ("cut.fv", data[volume][:3000], "FvLength lies outside the file"),
                ("garbage.bin", b"\x17" * 4096, "neither a PE image (no MZ), a firmware volume (no _FVH) nor an FFS file"),
                ("empty.efi", b"", "shorter than a file header")]
    for name, content, reason in refusals:
        path = os.path.join(workdir, name)
        open(path, "wb").write(content)
        r = run([sim, "describe", path], workdir)
        if r.returncode != 2 or reason not in r.stderr:
            problems.append(f"describe {name}: exit {r.returncode}, {r.stderr!r}; want 2 and {reason!r}")
    del signed

    for p in problems:
        print("FAIL:", p)
    if not problems:
        print(f"check: {len(CHECKS)} scenarios and a bad file; describe: image, FFS, volume, {len(refusals)} refusals")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:8]))
