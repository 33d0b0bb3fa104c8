#!/usr/bin/env bash
# amtboot-sim sweep from the command line: a scenario whose sweep finds only
# expected failures exits 0; runs that hang (a time limit of 0 s, which no run
# meets however fast the build is) exit 1 and say so; an invalid scenario exits 2 before anything runs.
#   sweep_cli.sh AMTBOOT_SIM MEDIA_DIR SCENARIO WORK_DIR
set -uo pipefail
sim=$1
media=$2
scenario=$3
work=$4
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

"$sim" --media "$media" sweep all -j 2 "$scenario" >"$work/clean.txt"; rc=$?
cat "$work/clean.txt"
[ $rc -eq 0 ] || fail "the sweep of $scenario exited $rc"
grep -q "power-loss: 8 runs (8 expected)" "$work/clean.txt" || fail "not every power-loss run was expected"

"$sim" --media "$media" sweep nv-fail --timeout 0 "$scenario" >"$work/hang.txt"; rc=$?
cat "$work/hang.txt"
[ $rc -eq 1 ] || fail "runs killed for their time exited $rc, not 1"
grep -q "hang: killed after" "$work/hang.txt" || fail "no run was classified as a hang"

echo '{"name": "x", "platform": {"devices": [{"kind": "floppy-drive"}]}}' >"$work/invalid.json"
"$sim" sweep alloc "$work/invalid.json" >"$work/invalid.txt" 2>&1; rc=$?
[ $rc -eq 2 ] || fail "an invalid scenario exited $rc, not 2"
grep -q "invalid.json: /platform/devices/0/kind" "$work/invalid.txt" || fail "the refusal does not name the pointer"
echo "sweep cli: passed"
