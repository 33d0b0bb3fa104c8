#!/usr/bin/env python3
"""Instructions of one boot option refresh, counted with callgrind.

Runs amtboot-refresh-once (bench/refresh_once/) under
`valgrind --tool=callgrind`, collecting only inside the refresh that is
measured, for 8, 32, 128 and 256 fixed disks, the first refresh (every option
created) and an unchanged one (run over what the first left). The cost of
every function is its own (self) cost; a function counts as the driver's when
its source file lies in one of the driver's folders, otherwise as the host
platform's (hostsim, the C++ library, libc).

Prints per refresh: all instructions; the driver's, with their ratio to
those of the next smaller device count ("per doubling": the ratio raised to
1/log2 of the step, so 8 -> 32 counts as two doublings); the driver's less
the order's upkeep per added option (FindFreeOptionNumber and
AppendToOrderVariable, which read and rewrite a BootOrder as long as the
options added so far), with its ratio; the host platform's share; and the
variable counters the host platform kept
(GetVariable and SetVariable calls, non-volatile bytes written and, of
those, the bytes of BootOrder's writes: one per refresh pass that changes it,
as long as the order it leaves).

  bench/refresh_instructions.py [--build DIR] [--source DIR]
                                [--disks 8,32,128,256] [--goal 2.3] [--legacy]

With --legacy, the legacy option refresh instead, on a CSM platform with
that many usable BBS entries (bench/legacy_machine.h; default 28, 56, 112,
224, 448 and 896 entries, at least 28).

The binary comes from DIR (default build/callgrind), a build of the `host`
preset with DWARF 4 debug information: valgrind 3.19 cannot read the DWARF 5
that clang 14 writes by default. The script brings the binary up to date
first, and configures DIR when it has no build yet (cmake --preset host -B
DIR with -gdwarf-4).
--source names the source tree the binary was built from (default: this
one), so that a build of another checkout can be measured.

With --goal, exits 1 when a per-doubling ratio of the unchanged refresh's
driver instructions from 32 disks up exceeds the goal.
"""

import argparse
import math
import os
import re
import subprocess
import sys
import tempfile

DRIVER_FOLDERS = ("platform", "support", "services", "devices", "preboot_auth", "boot_manager", "amt_boot", "amt",
                  "core", "legacy", "recovery")
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The order's upkeep for each added option: read BootOrder for a free number,
# write it back one entry longer. Both are as long as the order already is.
ORDER_UPKEEP = ("FindFreeOptionNumber(", "AppendToOrderVariable(")
COST_LINE = re.compile(r"^\s*([\d,]+)\s+(?:\(\s*[\d.]+%\)\s+)?(.+?):(\S.*)$")


def is_driver_file(path, source_root):
    """Paths are absolute or relative to the source tree (as the build gave them)."""
    path = os.path.normpath(path)
    if os.path.isabs(path):
        if not path.startswith(source_root + os.sep):
            return False
        path = os.path.relpath(path, source_root)
    return path.split(os.sep, 1)[0] in DRIVER_FOLDERS


def measure(binary, source_root, disks, kind, legacy=False):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", "--toggle-collect=MeasuredRefresh", "--callgrind-out-file=" + out,
             binary, str(disks), kind] + (["legacy"] if legacy else []),
            capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"{binary} {disks} {kind} failed:\n{run.stderr}")
        counters = dict(zip(run.stdout.split()[0::2], map(int, run.stdout.split()[1::2])))
        annotate = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", "--auto=no", out],
                                  capture_output=True, text=True, check=True)
    total = driver = upkeep = 0
    for line in annotate.stdout.splitlines():
        m = COST_LINE.match(line)
        if not m or m.group(2).strip() in ("PROGRAM TOTALS",):
            continue
        cost = int(m.group(1).replace(",", ""))
        total += cost
        if is_driver_file(m.group(2).strip(), source_root):
            driver += cost
            if m.group(3).startswith(ORDER_UPKEEP):
                upkeep += cost
    return total, driver, upkeep, counters


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE_ROOT, "build", "callgrind"))
    parser.add_argument("--source", default=SOURCE_ROOT)
    parser.add_argument("--disks")
    parser.add_argument("--goal", type=float)
    parser.add_argument("--legacy", action="store_true")
    args = parser.parse_args()
    binary = os.path.join(args.build, "bench", "amtboot-refresh-once")
    if not os.path.exists(os.path.join(args.build, "CMakeCache.txt")):
        subprocess.run(["cmake", "--preset", "host", "-B", args.build, "-DCMAKE_CXX_FLAGS=-gdwarf-4",
                        "-DCMAKE_C_FLAGS=-gdwarf-4"], cwd=args.source, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", args.build, "--target", "amtboot-refresh-once"], check=True,
                   stdout=subprocess.DEVNULL)
    source_root = os.path.abspath(args.source)
    default_counts = "28,56,112,224,448,896" if args.legacy else "8,32,128,256"
    counts = [int(d) for d in (args.disks or default_counts).split(",")]
    unit = "entries" if args.legacy else "disks"

    over_goal = []
    for kind in ("first", "unchanged"):
        print(f"{kind} refresh")
        print(f"  {unit:>7} {'all Ir':>12} {'driver Ir':>11} {'x/doubling':>10} {'w/o order':>11} {'x/doubling':>10}"
              f" {'host':>6} {'GetVar':>6} {'SetVar':>6} {'NV bytes':>8} {'BootOrder':>9}")
        previous = None
        for disks in counts:
            total, driver, upkeep, c = measure(binary, source_root, disks, kind, args.legacy)
            rest = driver - upkeep
            ratios = ["", ""]
            if previous is not None:
                steps = math.log2(disks / previous[0])
                for j, (now, before) in enumerate(((driver, previous[1]), (rest, previous[2]))):
                    if before > 0:
                        ratios[j] = f"{(now / before) ** (1 / steps):.2f}"
                if kind == "unchanged" and args.goal is not None and previous[0] >= 32 and previous[1] > 0:
                    per_doubling = (driver / previous[1]) ** (1 / steps)
                    if per_doubling > args.goal:
                        over_goal.append(f"{previous[0]} -> {disks}: x{per_doubling:.2f}")
            share = 100.0 * (total - driver) / total if total else 0.0
            print(f"  {disks:>7} {total:>12,} {driver:>11,} {ratios[0]:>10} {rest:>11,} {ratios[1]:>10}"
                  f" {share:>5.1f}% {c.get('GetVariable', 0):>6} {c.get('SetVariable', 0):>6}"
                  f" {c.get('NVBytesWritten', 0):>8} {c.get('BootOrderBytes', 0):>9}")
            previous = (disks, driver, rest)
    if over_goal:
        print(f"unchanged refresh over the goal of x{args.goal} per doubling: " + ", ".join(over_goal))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
