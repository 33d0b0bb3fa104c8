#!/usr/bin/env python3
"""Checks the store a laptop's five refreshes end with.

    check_laptop.py SNAPSHOT_STATE/variables.json AFTER_STATE/variables.json

Both OS entries (Boot0000 debian, Boot0001 Windows Boot Manager, on one EFI
system partition) stay first in BootOrder, in the OS's
order (Windows Boot Manager keeps its bytes), through the refreshes and the boot without their disk; the USB stick
unplugged and plugged back has one Boot#### for it; the 20 KB dbx is kept.
"""
import json
import struct
import sys

GLOBAL = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"


def load(path):
    with open(path) as f:
        return {(v["name"], v["guid"].upper()): v for v in json.load(f)["variables"]}


def description(data):
    raw = bytes.fromhex(data)[6:]
    end = next(i for i in range(0, len(raw), 2) if raw[i:i + 2] == b"\0\0")
    return raw[:end].decode("utf-16-le")


before, after = load(sys.argv[1]), load(sys.argv[2])
failures = []
order = bytes.fromhex(after[("BootOrder", GLOBAL)]["data"])
order = list(struct.unpack(f"<{len(order) // 2}H", order))
print("BootOrder:", ",".join(f"{n:04X}" for n in order))
if order[:2] != [0, 1]:
    failures.append(f"BootOrder does not start with the OS's 0000,0001: {order}")
for name in ("Boot0001",):  # Boot0000 may take the disk's firmware record (the carry-over)
    if after.get((name, GLOBAL), {}).get("data") != before[(name, GLOBAL)]["data"]:
        failures.append(f"{name} lost its bytes")
options = {k[0]: description(v["data"]) for k, v in after.items() if k[1] == GLOBAL and k[0].startswith("Boot")
           and len(k[0]) == 8 and k[0] != "BootNext"}
for name, text in sorted(options.items()):
    print(f"{name}: {text}")
sticks = [n for n, text in options.items() if "SanDisk" in text or "Ultra" in text or "USB" in text]
if len(sticks) != 1:
    failures.append(f"{len(sticks)} Boot#### for the USB stick: {sticks}")
dbx = after.get(("dbx", "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"))
if dbx is None or len(bytes.fromhex(dbx["data"])) != 20 * 1024 - 4:
    failures.append("the 20 KB dbx is not kept")
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
