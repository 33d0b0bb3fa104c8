#!/usr/bin/env bash
# A Linux machine's efivarfs snapshot is imported, replayed through a refresh
# and a boot, and what the run changed is checked three ways: the trace's
# writes, `amtboot-sim vars diff`, and efibootmgr -v on the exported result.
# Bad snapshots are refused naming the entry, the state left as it was.
#   replay_machine.sh AMTBOOT_SIM WORK_DIR
set -euo pipefail
sim=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work"
cd "$work"
global=8be4df61-93ca-11d2-aa0d-00e098032b8c

python3 "$here/replay/make_machine_efivarfs.py" efivars
tar -C efivars -cf machine.tar .

# The import keeps the authenticated and read-only variables and names
# each volatile one it drops.
imported=$("$sim" vars import-efivarfs --snapshot machine.tar machine)
echo "$imported"
for dropped in BootCurrent ConInDev ConOutDev MokListRT SbatLevelRT; do
  grep -q "^note: $dropped-.*volatile" <<<"$imported" || { echo "the import does not name $dropped"; exit 1; }
done
for kept in '"name": "PK"' '"name": "dbx"' '"attributes": 39' '"name": "SecureBoot"' '"name": "SetupMode"'; do
  grep -qF "$kept" machine/variables.json || { echo "the imported state lacks $kept"; exit 1; }
done
# A directory and its archive give the same machine.
"$sim" vars import-efivarfs --snapshot efivars from-dir >/dev/null
cmp -s machine/variables.json from-dir/variables.json || { echo "directory and archive imports differ"; exit 1; }

# Bad snapshots: refused (exit 2) naming the entry; the state is unchanged.
cp machine/variables.json kept.json
python3 - <<EOF
import io, tarfile
def archive(name, entries):
    with tarfile.open(name, "w") as t:
        for entry, kind, data in entries:
            info = tarfile.TarInfo(entry)
            if kind == "link":
                info.type, info.linkname = tarfile.SYMTYPE, "Boot0000-$global"
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
            else:
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if kind == "file" else None)
ok = b"\x07\x00\x00\x00\x01\x00"
archive("outside.tar", [("./Boot0000-$global", "file", ok), ("../Escape-$global", "file", ok)])
archive("absolute.tar", [("/Absolute-$global", "file", ok)])
archive("link.tar", [("./Link-$global", "link", b"")])
archive("subdir.tar", [("./sub", "dir", b""), ("./sub/Boot0000-$global", "file", ok)])
archive("duplicate.tar", [("./Boot0000-$global", "file", ok), ("Boot0000-$global", "file", ok)])
archive("short.tar", [("./Short-$global", "file", b"\x07\x00")])
archive("badname.tar", [("./NoGuidHere", "file", ok)])
EOF
refused() {  # SNAPSHOT TEXT
  if "$sim" vars import-efivarfs --snapshot "$1" machine >out.txt 2>err.txt; then
    echo "$1 was imported"; exit 1
  fi
  grep -qF -- "$2" err.txt || { echo "$1: the refusal does not name $2:"; cat err.txt; exit 1; }
  cmp -s kept.json machine/variables.json || { echo "$1 changed the state"; exit 1; }
}
refused outside.tar "../Escape-$global"
refused absolute.tar "/Absolute-$global"
refused link.tar "Link-$global\": a symbolic link"
refused subdir.tar "./sub"
refused duplicate.tar "the same variable"
refused short.tar "Short-$global"
refused badname.tar "NoGuidHere"
mkdir linked && cp efivars/* linked/ && ln -s "Boot0000-$global" "linked/Boot0009-$global"
refused linked "Boot0009-$global\": a symbolic link"

# The replay: the scenario names the snapshot next to it.
cp "$here/replay/replay.json" .
"$sim" run --diff --state replayed --trace-json trace.json replay.json >run.txt || { cat run.txt; exit 1; }
rc=0
"$sim" vars diff machine replayed >diff.txt || rc=$?
[ $rc -eq 1 ] || { echo "vars diff of stores that differ exited $rc, not 1 (as diff does)"; exit 1; }
cat diff.txt
sed -n '/^-- changes of the variable store$/,/: PASS$/p' run.txt | sed '1d;$d' >run-diff.txt
cmp -s run-diff.txt diff.txt || { echo "run --diff and vars diff differ"; diff run-diff.txt diff.txt; exit 1; }

"$sim" vars export-efivarfs replayed after
EFIVARFS_PATH=after/ efibootmgr -v >efibootmgr.txt
cat efibootmgr.txt
python3 "$here/replay/check_replay.py" machine/variables.json replayed/variables.json trace.json diff.txt efibootmgr.txt
echo "replay of a machine snapshot: 1 passed, 0 failed"
