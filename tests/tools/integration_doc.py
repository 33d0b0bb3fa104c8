#!/usr/bin/python3
"""Checks docs/integration.md against the driver's declarations and against what it does.

Runs every scenario with the driver's image and reads the traces: every
protocol GUID the image located, opened, installed or waited for, every
variable it read or wrote and every PCD token read or set must have its row in
docs/integration.md. Every GUID in a row must equal the declaration its
"Declared as" column names in platform/. Every row must be exercised: seen in
a trace, or its declaration (or variable name) named by a unit test. The rows
of "Protocols consumed" must be the table `amtboot-sim check` works from
(`check --rows`), cell for cell.

    integration_doc.py SOURCE_DIR AMTBOOT_SIM IMAGE MEDIA_DIR WORKDIR
"""
import glob
import json
import os
import re
import subprocess
import sys

GUID = r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"
LOOKUP_OPS = {"LocateProtocol", "HandleProtocol", "OpenProtocol", "LocateHandle", "LocateHandleBuffer",
              "LocateDevicePath"}


def declarations(source):
    """GUID declarations and token numbers of platform/: name -> value."""
    guids, tokens = {}, {}
    for path in glob.glob(os.path.join(source, "platform", "**", "*.h"), recursive=True):
        text = open(path, encoding="utf-8").read()
        for m in re.finditer(r"(\w+)\s*=\s*EFI_GUID_INIT\(([^)]*)\)", text):
            n = [int(x, 16) for x in re.findall(r"0x([0-9A-Fa-f]+)", m.group(2))]
            if len(n) == 11:
                guids[m.group(1)] = "%08X-%04X-%04X-%02X%02X-%s" % (n[0], n[1], n[2], n[3], n[4],
                                                                   "".join("%02X" % b for b in n[5:]))
        for m in re.finditer(r"#define\s+(PCD_TOKEN_\w+)\s+(0x[0-9A-Fa-f]+|\d+)u", text):
            tokens[m.group(1)] = int(m.group(2), 0)
    return guids, tokens


def doc_tables(path):
    """Rows of every table whose header has a "Declared as" column, by section."""
    rows = []
    section, header = None, None
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        if line.startswith("## "):
            section, header = line[3:].strip(), None
            continue
        if not line.startswith("|"):
            header = None
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if header is None:
            header = cells
        elif not set(line.strip()) <= set("|-: ") and "Declared as" in header:
            rows.append((section, number, dict(zip(header, cells))))
    return rows


def key(cell):
    m = re.fullmatch(r"`([^`]+)`", cell)
    return m.group(1) if m else None


def name_pattern(name):
    """Boot#### and Boot########: each # one upper-case hexadecimal digit."""
    parts = re.split(r"(#+)", name)
    return re.compile("^" + "".join("[0-9A-F]{%d}" % len(p) if p.startswith("#") else re.escape(p)
                                    for p in parts) + "$")


def traces(sim, image, media, workdir, source):
    out = os.path.join(workdir, "traces.json")
    files = sorted(glob.glob(os.path.join(source, "scenarios", "*.json")))
    run = subprocess.run([sim, "--media", media, "--trace-json", out, "run", "--quiet", "--image", image] + files,
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"the scenarios did not all pass with the image:\n{run.stdout[-2000:]}{run.stderr[-2000:]}")
    return json.load(open(out))["scenarios"]


def main(source, sim, image, media, workdir):
    os.makedirs(workdir, exist_ok=True)
    guids, tokens = declarations(source)
    rows = doc_tables(os.path.join(source, "docs", "integration.md"))
    problems = []

    protocol_rows, variable_rows, token_rows = {}, [], {}
    for section, line, row in rows:
        k = key(row.get("GUID") or row.get("Name") or row.get("Token") or "")
        if k is None:
            problems.append(f"integration.md:{line}: the first column holds no key in backticks")
            continue
        declared = row["Declared as"]
        if section == "PCD tokens":
            value = int(k, 0)
            if tokens.get(declared) != value:
                problems.append(f"integration.md:{line}: token {k} but {declared} is {tokens.get(declared)}")
            space = key(row.get("Space", ""))
            token_rows[(space, value)] = [line, False, declared]
        elif section == "Variables":
            vendor = key(row.get("Vendor GUID", ""))
            if guids.get(declared) != vendor:
                problems.append(f"integration.md:{line}: {k} under {vendor} but {declared} is {guids.get(declared)}")
            variable_rows.append([name_pattern(k), vendor, line, False, k, declared])
        else:
            if guids.get(declared) != k:
                problems.append(f"integration.md:{line}: {k} but {declared} is {guids.get(declared)}")
            protocol_rows[k] = [line, False, declared]

    # The consumed rows are kept once, in the check command's table.
    consumed = {r["guid"]: r for r in json.loads(subprocess.run([sim, "check", "--rows"], capture_output=True,
                                                                 text=True, check=True).stdout)}
    documented = set()
    for section, line, row in rows:
        if section != "Protocols consumed":
            continue
        k = key(row.get("GUID", ""))
        documented.add(k)
        code = consumed.get(k)
        if code is None:
            problems.append(f"integration.md:{line}: {k} is not in the check command's table (tools/platform_check.cpp)")
            continue
        for column, field in (("Declared as", "declared"), ("Name", "name"), ("Use", "use"), ("Without it", "without")):
            if row.get(column) != code[field]:
                problems.append(f"integration.md:{line}: {column} {row.get(column)!r}, the check command's table "
                                f"says {code[field]!r}")
    for guid, code in consumed.items():
        if guid not in documented:
            problems.append(f"{guid} ({code['declared']}) of the check command's table has no row in integration.md")

    for scenario in traces(sim, image, media, workdir, source):
        for boot in scenario["boots"]:
            for event in boot["events"]:
                d, category = event["data"], event["category"]
                if not isinstance(d, dict):
                    continue
                where = f"{scenario['file']}: {event['text'][:100]}"
                if category in ("pcd", "pcd-read"):
                    space, token = d.get("space"), d.get("token")
                    row = token_rows.get((space, token))
                    if row is None:
                        problems.append(f"PCD token {token} (space {space}) has no row: {where}")
                    else:
                        row[1] = True
                # The driver's own calls; the programs a scenario runs (GRUB...) look for more.
                if not d.get("by_image") or d.get("by_program"):
                    continue
                guid = None
                if category == "protocol-lookup" and d.get("op") in LOOKUP_OPS:
                    guid = d.get("guid")
                elif category == "protocol" and d.get("op") in ("install", "register-notify", "reinstall"):
                    guid = d.get("guid")
                elif category in ("variable", "variable-read") and d.get("guid"):
                    name = d.get("name", "")
                    for row in variable_rows:
                        if row[1] == d["guid"] and row[0].match(name):
                            row[3] = True
                            break
                    else:
                        problems.append(f"variable {name} {{{d['guid']}}} has no row: {where}")
                if guid is not None:
                    if guid in protocol_rows:
                        protocol_rows[guid][1] = True
                    else:
                        problems.append(f"protocol {guid} has no row: {where}")

    # Rows no scenario exercised must be named by a unit test (or, for what
    # the traces do not show, such as hand-off blocks, by the host platform's
    # model that the scenarios put in).
    test_text = "\n".join(open(p, encoding="utf-8", errors="replace").read()
                          for folder in ("tests", "hostsim")
                          for p in glob.glob(os.path.join(source, folder, "**", "*.cpp"), recursive=True))
    def named(*words):
        return any(w and re.search(r"\b" + re.escape(w) + r"\b", test_text) for w in words)
    for guid, (line, seen, declared) in protocol_rows.items():
        if not seen and not named(declared) and guid not in test_text:
            problems.append(f"integration.md:{line}: {guid} ({declared}) is exercised by no scenario or unit test")
    for (space, token), (line, seen, declared) in token_rows.items():
        if not seen and not named(declared):
            problems.append(f"integration.md:{line}: token {token} ({declared}) is exercised by no scenario or unit test")
    for pattern, vendor, line, seen, name, declared in variable_rows:
        literal = name.replace("#", "")
        if not seen and not named(literal) and not re.search(re.escape('u"' + literal), test_text):
            problems.append(f"integration.md:{line}: variable {name} is exercised by no scenario or unit test")

    seen_problems = set()
    for p in problems:
        short = p.split(": ./")[0].split(": scenarios/")[0]
        if short not in seen_problems:
            seen_problems.add(short)
            print("FAIL:", p)
    if not problems:
        print(f"integration.md: {len(protocol_rows)} GUID rows, {len(variable_rows)} variables, "
              f"{len(token_rows)} PCD tokens; all declared, all exercised, none missing")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
