#!/usr/bin/env python3
"""Runs every JSON example of docs/scenario-format.md through amtboot-sim.

A fenced block ```json is a whole scenario. A fragment says what it is after
the language, and is wrapped into a scenario before it runs:

  ```json member      members of the top level: {TEXT}
  ```json platform    members of "platform": {"platform": {TEXT}}
  ```json device      device descriptions, one JSON value after the other:
                      each is the one device of "platform/devices"
  ```json image       image descriptions, each the one image of "platform/images"
  ```json usb-device  members of a device of a usb_controller (on port 1)
  ```json default-expect
                      the "expect" member of scenarios/default.json, which runs
                      with it instead of its own

Device fragments run on a platform whose images are those of `images` of
the wrapper: the image "bootx64" of the device examples.

Every example must be valid and pass (exit 0); a fence with another word
fails the test, so that no example goes unchecked.

Usage: doc_examples.py AMTBOOT_SIM DOC WORK_DIR MEDIA_DIR
"""
import json
import pathlib
import re
import subprocess
import sys


def values(text):
    """The JSON values of `text`, one after the other."""
    decoder = json.JSONDecoder()
    out, at = [], 0
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at == len(text):
            return out
        value, at = decoder.raw_decode(text, at)
        out.append(value)


BOOTX64 = {"name": "bootx64", "pe": {"machine": "x64", "subsystem": 10}}


def wrap(kind, text, default):
    """The scenario documents of one example."""
    if kind == "":
        return [json.loads(text)]
    if kind == "member":
        return [json.loads("{" + text + "}")]
    if kind == "platform":
        return [{"platform": json.loads("{" + text + "}")}]
    if kind == "device":
        return [{"platform": {"devices": [v], "images": [BOOTX64]}} for v in values(text)]
    if kind == "image":
        return [{"platform": {"images": [v]}} for v in values(text)]
    if kind == "usb-device":
        device = json.loads('{"port": 1, ' + text + "}")
        return [{"platform": {"devices": [{"kind": "usb_controller", "devices": [device]}]}}]
    if kind == "default-expect":
        scenario = json.loads(default.read_text())
        scenario.update(json.loads("{" + text + "}"))
        return [scenario]
    raise ValueError('unknown kind of example "%s"' % kind)


def main():
    sim, doc, work, media = sys.argv[1:5]
    work = pathlib.Path(work)
    work.mkdir(parents=True, exist_ok=True)
    lines = pathlib.Path(doc).read_text().splitlines()
    default = pathlib.Path(doc).resolve().parent.parent / "scenarios" / "default.json"
    failures, count, i = [], 0, 0
    while i < len(lines):
        fence = re.fullmatch(r"```json(?:\s+(\S+))?\s*", lines[i])
        if not fence:
            i += 1
            continue
        start = i + 1
        end = start
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        text = "\n".join(lines[start:end])
        where = "%s:%d" % (doc, start)
        try:
            documents = wrap(fence.group(1) or "", text, default)
        except ValueError as e:
            failures.append("%s: %s" % (where, e))
            documents = []
        for n, document in enumerate(documents):
            count += 1
            document.setdefault("name", "example at line %d" % start)
            file = work / ("line%d_%d.json" % (start, n))
            file.write_text(json.dumps(document, indent=2))
            run = subprocess.run([sim, "--media", media, "run", "--quiet", str(file)], capture_output=True, text=True)
            if run.returncode != 0:
                failures.append("%s (as %s): exit %d\n%s%s" % (where, file, run.returncode, run.stdout, run.stderr))
        i = end + 1
    print("%d examples run" % count)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
