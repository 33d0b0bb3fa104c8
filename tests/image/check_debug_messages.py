#!/usr/bin/env python3
"""The driver's debug messages are in its debug image and not in its release image.

    check_debug_messages.py SOURCE_DIR RELEASE_IMAGE DEBUG_IMAGE

Collects the format string of every DEBUG_ERROR/WARN/INFO/VERBOSE call in the
driver's sources (u"..." literals, adjacent literals joined), and every text of
a file whose whole body is for the debug builds only, and looks for
each one as UCS-2 bytes: the debug image must hold every one of them, the
release image none. Texts shorter than 12 characters are skipped, since they
may occur in the image for other reasons."""
import pathlib
import re
import sys

DRIVER_DIRS = ["platform", "support", "services", "core", "amt", "amt_boot", "boot_manager", "devices",
               "legacy", "recovery", "preboot_auth"]
CALL = re.compile(r'\bDEBUG_(?:ERROR|WARN|INFO|VERBOSE)\s*\(\s*((?:[uL]"(?:[^"\\]|\\.)*"\s*)+)')
GUARD = "#if defined(AMTBOOT_DEBUG_MESSAGES) && AMTBOOT_DEBUG_MESSAGES"
LITERAL = re.compile(r'[uL]"((?:[^"\\]|\\.)*)"')


def messages(source_dir):
    found = []
    for folder in DRIVER_DIRS:
        for path in sorted((source_dir / folder).rglob("*.cpp")):
            text = path.read_text(encoding="utf-8")
            # A file whose whole body is for the debug builds: every text in it.
            whole = GUARD in text and text.index(GUARD) < text.find("u\"")
            pieces = LITERAL.findall(text) if whole else \
                ["".join(LITERAL.findall(call.group(1))) for call in CALL.finditer(text)]
            for piece in pieces:
                found.append((path.relative_to(source_dir), piece.encode("utf-8").decode("unicode_escape")))
    return found


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source_dir = pathlib.Path(sys.argv[1])
    release = pathlib.Path(sys.argv[2]).read_bytes()
    debug = pathlib.Path(sys.argv[3]).read_bytes()
    found = [(p, m) for p, m in messages(source_dir) if len(m) >= 12]
    if not found:
        sys.exit("no debug messages found in the driver's sources")
    faults = []
    for path, message in found:
        needle = message.encode("utf-16-le")
        if needle not in debug:
            faults.append(f"{path}: message not in the debug image: {message!r}")
        if needle in release:
            faults.append(f"{path}: message in the release image: {message!r}")
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)
    print(f"{len(found)} messages: all in {sys.argv[3]} ({len(debug)} bytes), "
          f"none in {sys.argv[2]} ({len(release)} bytes)")


main()
