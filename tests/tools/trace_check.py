#!/usr/bin/env python3
"""The trace of a scenario diffs and keeps to its schema (docs/trace.md).

  trace_check.py SIM MEDIA IMAGE SCHEMA WORKDIR SCENARIO
      runs SCENARIO twice from the driver library and twice from the driver's
      IMAGE, each with -v and --trace-json: the two runs of each give the same
      text and the same JSON, byte for byte; every JSON trace validates against
      SCHEMA; the text and the JSON number the boots alike, from 1.
  trace_check.py --many SIM MEDIA IMAGE SCHEMA WORKDIR SCENARIO...
      runs the scenarios in one command with --trace-json -: standard output is
      the JSON document alone (of the same shape as for one scenario, one entry
      per scenario), the text going to standard error.
"""
import json
import os
import re
import subprocess
import sys

import jsonschema

# A host address as the trace must never show one: a heap or mapping
# address of the x86-64 user space (the modelled machine lies below 4 GiB).
HOST_ADDRESS = re.compile(r"\b0x(?:7f|5[5-6]|6[0-3])[0-9a-fA-F]{10}\b")


def fail(message):
    sys.exit("trace_check: " + message)


def run(sim, media, args):
    proc = subprocess.run([sim, "--media", media] + args, capture_output=True)
    if proc.returncode != 0:
        fail("%s exited %d:\n%s%s" % (" ".join(args), proc.returncode, proc.stdout.decode(errors="replace")[-2000:],
                                      proc.stderr.decode(errors="replace")[-2000:]))
    return proc


def check_document(validator, document, what):
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
    if errors:
        e = errors[0]
        fail("%s does not keep to the schema at /%s: %s (%d errors)" %
             (what, "/".join(str(p) for p in e.absolute_path), e.message[:300], len(errors)))


def check_one(sim, media, image, validator, workdir, scenario):
    name = os.path.splitext(os.path.basename(scenario))[0]
    for form, extra in (("library", []), ("image", ["--image", image])):
        outputs = []
        for attempt in (1, 2):
            json_path = os.path.join(workdir, "%s.%s.%d.json" % (name, form, attempt))
            proc = run(sim, media, ["run", "-v", "--trace-json", json_path] + extra + [scenario])
            outputs.append((proc.stdout, open(json_path, "rb").read()))
        (text_a, json_a), (text_b, json_b) = outputs
        if text_a != text_b:
            lines = list(zip(text_a.decode(errors="replace").splitlines(), text_b.decode(errors="replace").splitlines()))
            first = next(((i, a, b) for i, (a, b) in enumerate(lines) if a != b), None)
            fail("%s (%s): two runs gave different text traces; first at line %s:\n  %s\n  %s" %
                 ((name, form) + (first if first else ("?", "", ""))))
        if json_a != json_b:
            fail("%s (%s): two runs gave different JSON traces" % (name, form))
        text = text_a.decode(errors="replace")
        for line in text.splitlines():
            if HOST_ADDRESS.search(line):
                fail("%s (%s): the text trace shows a host address: %s" % (name, form, line))
        document = json.loads(json_a)
        check_document(validator, document, "%s (%s)" % (name, form))
        if HOST_ADDRESS.search(json_a.decode(errors="replace")):
            fail("%s (%s): the JSON trace shows a host address" % (name, form))
        # One numbering of boots: "boot N" lines of the text, "boot" of the JSON.
        text_boots = [int(m.group(1)) for m in re.finditer(r"\] boot +boot (\d+)$", text, re.M)]
        json_boots = [b["boot"] for s in document["scenarios"] for b in s["boots"]]
        if text_boots != json_boots or json_boots != list(range(1, len(json_boots) + 1)):
            fail("%s (%s): the text numbers the boots %s, the JSON %s" % (name, form, text_boots, json_boots))


def check_many(sim, media, image, validator, scenarios):
    proc = run(sim, media, ["run", "--trace-json", "-"] + scenarios)
    try:
        document = json.loads(proc.stdout)
    except ValueError as e:
        fail("--trace-json - wrote more than the JSON to standard output: %s" % e)
    check_document(validator, document, "the trace of %d scenarios" % len(scenarios))
    if [s["file"] for s in document["scenarios"]] != scenarios:
        fail("the document's scenarios are not the ones run, in order")
    if b": PASS" not in proc.stderr:
        fail("the verdicts did not go to standard error with --trace-json -")


def main(argv):
    many = argv[:1] == ["--many"]
    if many:
        argv = argv[1:]
    if len(argv) < 6:
        fail("usage: trace_check.py [--many] SIM MEDIA IMAGE SCHEMA WORKDIR SCENARIO...")
    sim, media, image, schema_path, workdir = argv[:5]
    os.makedirs(workdir, exist_ok=True)
    schema = json.load(open(schema_path))
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    if many:
        check_many(sim, media, image, validator, argv[5:])
    else:
        for scenario in argv[5:]:
            check_one(sim, media, image, validator, workdir, scenario)
    print("trace_check: passed")


if __name__ == "__main__":
    main(sys.argv[1:])
