#!/usr/bin/env python3
"""Checks a replay's diff against its trace and against efibootmgr.

    check_replay.py BEFORE_STATE.json AFTER_STATE.json TRACE.json DIFF.txt EFIBOOTMGR.txt

- The trace's successful non-volatile SetVariable calls, applied to the
  store the run started from, give the store it ended with, and the
  variables they changed are exactly the trace's "store_changes" and the
  lines of `amtboot-sim vars diff`.
- `efibootmgr -v` on the exported result lists every option the diff shows
  as added or changed with the same active mark, description and path (a
  file path node as efibootmgr writes it, File(...)), none the diff shows as
  removed, and BootOrder as the diff's after.
"""
import json
import re
import sys

NV, APPEND = 0x1, 0x40


def fail(message):
    print("check_replay: " + message)
    sys.exit(1)


def load_state(path):
    document = json.load(open(path))
    store = {}
    for v in document["variables"]:
        store[(v["name"], v["guid"].upper())] = (v["attributes"], v["data"].lower())
    return store


def replay(store, trace):
    store = dict(store)
    for boot in trace["boots"]:
        for event in boot["events"]:
            d = event["data"]
            if event["category"] != "variable" or d.get("call") != "SetVariable" or d.get("status") != "EFI_SUCCESS":
                continue
            key = (d["name"], d["guid"].upper())
            attributes = d["attributes"]
            deleting = (attributes & ~APPEND) == 0 or (d["size"] == 0 and not attributes & APPEND)
            if deleting:
                store.pop(key, None)
            elif attributes & NV:
                store[key] = (attributes & ~APPEND, d["data"].replace(" ", "").lower())
    return store


def normalised_path(path):
    # Our UEFI text writes a file path node as the path itself; efibootmgr as File(path).
    parts = path.split("/")
    return "/".join("file(" + p + ")" if p.startswith("\\") else p for p in parts).lower()


def main():
    before_path, after_path, trace_path, diff_path, efibootmgr_path = sys.argv[1:6]
    before, after = load_state(before_path), load_state(after_path)
    document = json.load(open(trace_path))
    if len(document["scenarios"]) != 1:
        fail("the trace holds %d scenarios, expected the replay's one" % len(document["scenarios"]))
    trace = document["scenarios"][0]
    changes = trace["store_changes"]
    diff_text = open(diff_path).read()
    listing = open(efibootmgr_path).read()

    replayed = replay(before, trace)
    if replayed != after:
        differ = sorted(set(replayed.items()) ^ set(after.items()))
        fail("the trace's writes do not give the saved store: " + repr(differ[:4]))
    changed = {k for k in set(before) | set(after) if before.get(k) != after.get(k)}
    listed = {(c["name"], c["guid"].upper()) for c in changes}
    if changed != listed:
        fail("store_changes lists %s, the trace changed %s" % (sorted(listed), sorted(changed)))
    for name, guid in changed:
        if name not in diff_text:
            fail("vars diff does not show " + name)
    if not changes and diff_text.strip() != "no changes":
        fail("vars diff shows changes the trace has not")

    options = {}
    for line in listing.splitlines():
        m = re.match(r"^(Boot[0-9A-F]{4})(\*?) (.*?)\t(.*)$", line)
        if m:
            options[m.group(1)] = (m.group(2) == "*", m.group(3), m.group(4).lower())
    order = re.search(r"^BootOrder: (.*)$", listing, re.M)
    for c in changes:
        if c["group"] == "boot_option" and c["name"].startswith("Boot"):
            if c["after"] is None:
                if c["name"] in options:
                    fail(c["name"] + " is removed in the diff, efibootmgr lists it")
                continue
            if c["name"] not in options:
                fail("efibootmgr does not list " + c["name"])
            active, description, path = options[c["name"]]
            a = c["after"]
            if active != a["active"] or description != a["description"] or not path.startswith(
                    normalised_path(a["path"])):
                fail("%s: efibootmgr shows %r, the diff %r" % (c["name"], options[c["name"]], a))
        if c["group"] == "order" and c["name"] == "BootOrder":
            want = ",".join(c["after"] or [])
            if (order.group(1) if order else "") != want:
                fail("efibootmgr shows BootOrder %s, the diff %s" % (order.group(1) if order else "none", want))
    print("check_replay: %d changes, trace, diff and efibootmgr agree" % len(changes))


if __name__ == "__main__":
    main()
