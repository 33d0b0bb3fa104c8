#!/usr/bin/env python3
"""amtboot-sim with inputs a user may name by mistake or on purpose.

Each case runs the tool once and wants its exit code, a message naming the
file (and the JSON pointer, for a scenario) with the reason, a run that ends
on its own (a run still going after TIME_LIMIT seconds is a hang) within
MEMORY_LIMIT of memory, and nothing written outside what the user named.

    hostile_input.py AMTBOOT_SIM SCENARIO WORK_DIR
"""
import fcntl
import os
import shutil
import signal
import sys
import tarfile
import time
import zlib

SIM, SCENARIO, WORK = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
TIME_LIMIT = 120            # far beyond any case's run: only a hang reaches it
MEMORY_LIMIT = 1 << 30      # peak resident bytes; the refusals need a few MB
GLOBAL_GUID = "8be4df61-93ca-11d0-aa0d-00e098032b8c"

shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
failures = []


def path(*parts):
    return os.path.join(WORK, *parts)


def write(name, text):
    with open(path(name), "w") as f:
        f.write(text)
    return path(name)


def run(args):
    """(exit code, stderr + stdout, peak resident bytes); None code when killed."""
    out = path("out.txt")
    with open(out, "wb") as sink:
        pid = os.fork()
        if pid == 0:
            os.dup2(sink.fileno(), 1)
            os.dup2(sink.fileno(), 2)
            os.execv(SIM, [SIM] + args)
    start = time.monotonic()
    killed = None
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done:
            break
        try:
            with open(f"/proc/{pid}/status") as f:
                rss = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            rss = 0
        if rss > MEMORY_LIMIT and killed is None:
            killed = f"killed at {rss >> 20} MiB of memory"
            os.kill(pid, signal.SIGKILL)
        elif time.monotonic() - start > TIME_LIMIT and killed is None:
            killed = f"killed: still running after {TIME_LIMIT} s"
            os.kill(pid, signal.SIGKILL)
        time.sleep(0.05)
    text = open(out, errors="replace").read()
    code = None if killed else (os.waitstatus_to_exitcode(status))
    return code, (killed + "\n" if killed else "") + text, usage.ru_maxrss * 1024


def case(name, args, want_code, *want_text):
    code, text, peak = run(args)
    problems = []
    if code != want_code:
        problems.append(f"exit {code}, want {want_code}")
    problems += [f"no \"{t}\" in the output" for t in want_text if t not in text]
    if peak > MEMORY_LIMIT:
        problems.append(f"peak memory {peak >> 20} MiB")
    if problems:
        failures.append(name)
        print(f"FAIL {name}: {'; '.join(problems)}\n{text[-2000:]}")
    else:
        print(f"ok   {name} ({peak >> 20} MiB)")
    return text


def scenario_with(platform):
    import json
    return json.dumps({"name": "hostile", "platform": platform})


# ---- Files that are not regular files, given where one is expected -----------
fifo = path("fifo")
os.mkfifo(fifo)
os.makedirs(path("a-directory"))
not_files = [("a FIFO", fifo, "not a regular file"), ("/dev/zero", "/dev/zero", "not a regular file"),
             ("a directory", path("a-directory"), "a directory, not a file")]
for what, name, reason in not_files:
    case(f"scenario: {what}", ["run", name], 2, f"{name}: /: {reason}")
    case(f"--image: {what}", ["run", "--image", name, SCENARIO], 2, f"{name}: cannot read the image") \
        if what != "a directory" else None
    case(f"snapshot: {what}", ["vars", "import-efivarfs", "--snapshot", name, path(f"state-{len(what)}")], 2,
         reason) if what != "a directory" else None
    state = path("state-with-" + what.replace(" ", "-").replace("/", ""))
    os.makedirs(state)
    if what == "a directory":
        os.makedirs(os.path.join(state, "variables.json"))
    else:
        os.symlink(name, os.path.join(state, "variables.json"))
    case(f"variables.json: {what}", ["run", "--state", state, SCENARIO], 2,
         os.path.join(state, "variables.json") + ": " + reason)
    described = write(f"image-{len(what)}.json", scenario_with({"images": [{"name": "loader", "file": name}]}))
    case(f"a platform image's file: {what}", ["run", described], 2, f"{described}: /platform/images/0/file: ", reason)

# ---- A value nested 100,000 deep ------------------------------------------------
depth = 100000
deep = write("deep.json", '{"name": "deep", "platform": {"variables": [{"name": "X", "data": '
             + "[" * depth + "]" * depth + "}]}}")
case("a variable's data nested 100,000 deep", ["run", deep], 2,
     f"{deep}: /platform/variables/0/data/0/0/", "nested more than")

# ---- A snapshot archive of 200,000 entries expanding to 3 GB --------------------
archive = path("huge-snapshot.tar.gz")
entry_size = 15000
body = b"\x07\0\0\0" + bytes(entry_size - 4) + bytes((512 - entry_size % 512) % 512)
packer = zlib.compressobj(1, zlib.DEFLATED, 31)
with open(archive, "wb") as f:
    for i in range(200000):
        info = tarfile.TarInfo(f"Var{i:06d}-{GLOBAL_GUID}")
        info.size, info.mode = entry_size, 0o644
        f.write(packer.compress(info.tobuf(format=tarfile.USTAR_FORMAT) + body))
    f.write(packer.compress(bytes(1024)) + packer.flush())
case("a snapshot archive that expands to 3 GB", ["vars", "import-efivarfs", "--snapshot", archive, path("state-huge")],
     2, f"{archive}\": the entries hold more than")

# ---- media: names stay in the media folder --------------------------------------
media = path("media")
os.makedirs(media)
with open(path("outside.img"), "wb") as f:
    f.write(bytes(512 * 64))
os.symlink(path("outside.img"), os.path.join(media, "link.img"))
for name, reason in [("media:../../etc/shadow", "\"..\" part"), ("media:/etc/passwd", "an absolute path"),
                     ("media:link.img", "leads out of the media folder")]:
    named = write("media-name.json", scenario_with({"devices": [
        {"kind": "disk", "name": "d", "path": "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)", "image": name}]}))
    case(f"a disk image named {name}", ["--media", media, "run", named], 2,
         f"{named}: /platform/devices/0/image: \"{name}\"", reason)

# ---- host_dir: not /, not a kernel tree, no loop ---------------------------------
os.makedirs(path("looped", "EFI"))
os.symlink("..", path("looped", "EFI", "up"))
for dir_name, reason in [("/", "the root of the host's file system"), ("/proc", "the kernel's tree"),
                         ("/sys/kernel", "the kernel's tree"), (path("looped"), "a loop")]:
    hosted = write("host-dir.json", scenario_with({"devices": [
        {"kind": "disk", "name": "d", "path": "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)", "blocks": 4096,
         "host_dir": dir_name}]}))
    case(f"host_dir {dir_name}", ["run", hosted], 2, f"{hosted}: /platform/devices/0/host_dir: ", reason)

# ---- export-efivarfs never writes through a symbolic link -----------------------
state = path("state")
case("a run that makes a store", ["run", "--quiet", "--state", state, SCENARIO], 0)
target = path("exported")
os.makedirs(target)
victim = write("victim.txt", "not a variable\n")
os.symlink(victim, os.path.join(target, f"BootOrder-{GLOBAL_GUID}"))
case("export onto a symbolic link", ["vars", "export-efivarfs", state, target], 1,
     f"BootOrder-{GLOBAL_GUID}\": not a regular file (a symbolic link is never followed)")
if open(victim).read() != "not a variable\n":
    failures.append("export wrote through the link")
    print("FAIL export onto a symbolic link: the link's target was written")

# ---- One run at a time on a state folder ----------------------------------------
with open(os.path.join(state, "lock"), "a") as held:
    fcntl.flock(held, fcntl.LOCK_EX)
    case("a run while another holds the state", ["run", "--quiet", "--state", state, SCENARIO], 2,
         "another run is using this state folder")
    case("an import while another holds the state", ["vars", "import-efivarfs", target, state], 2,
         "another run is using this state folder")
    fcntl.flock(held, fcntl.LOCK_UN)
    fcntl.flock(held, fcntl.LOCK_SH)
    case("an export while another reads the state", ["vars", "export-efivarfs", state, path("exported-2")], 0)
case("an import once the state is free", ["vars", "import-efivarfs", path("exported-2"), state], 0)

if failures:
    print(f"{len(failures)} failed: {', '.join(failures)}")
    sys.exit(1)
print("hostile input: passed")
