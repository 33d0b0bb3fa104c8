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
# Every row that is not an expected failure is followed by the command that
# replays it, which runs that one run again in one process with its trace
# (here the run that counts, which the limit of 0 s killed).
rows=$(grep -c "hang: killed after" "$work/hang.txt")
replays=$(grep -c "^  replay: " "$work/hang.txt")
[ "$rows" -eq "$replays" ] || fail "$rows rows that hung, $replays replay commands"
replay=$(grep -m1 "^  replay: " "$work/hang.txt" | sed 's/^  replay: //')
case "$replay" in
  *" --media $media sweep --child --trace "*" $(realpath "$scenario")") ;;
  *) fail "the replay command is not the row's: $replay" ;;
esac
(cd / && eval "$replay") >"$work/replay.txt" 2>&1; rc=$?
[ $rc -eq 0 ] || fail "the replay command exited $rc: $(tail -3 "$work/replay.txt")"
grep -q "^amtboot-sweep-report " "$work/replay.txt" || fail "the replay printed no report"
grep -q "boot 1" "$work/replay.txt" || fail "the replay printed no trace"
grep -q "replay:" "$work/clean.txt" && fail "a sweep of expected failures printed a replay command"

# Progress: on standard error when it is a terminal, and nowhere else.
"$sim" --media "$media" sweep alloc --max-runs 3 "$scenario" >"$work/quiet.txt" 2>"$work/quiet.err" || fail "the sweep failed"
[ -s "$work/quiet.err" ] && fail "the sweep wrote progress to a standard error that is no terminal: $(cat "$work/quiet.err")"
script -qec "$(printf '%q ' "$sim" --media "$media" sweep alloc --max-runs 3 "$scenario") >$(printf '%q' "$work/tty.txt")" \
  /dev/null >"$work/tty.err" </dev/null || fail "the sweep on a terminal failed"
grep -q "sweep: run [0-9]* of [0-9]*" "$work/tty.err" || fail "no progress on a terminal: $(cat -v "$work/tty.err")"
grep -q "sweep: " "$work/tty.txt" && fail "the progress went to standard output"
cmp -s "$work/quiet.txt" "$work/tty.txt" || [ "$(sed '$d' "$work/quiet.txt")" = "$(sed '$d' "$work/tty.txt")" ] ||
  fail "the table differs on a terminal"

echo '{"name": "x", "platform": {"devices": [{"kind": "floppy-drive"}]}}' >"$work/invalid.json"
"$sim" sweep alloc "$work/invalid.json" >"$work/invalid.txt" 2>&1; rc=$?
[ $rc -eq 2 ] || fail "an invalid scenario exited $rc, not 2"
grep -q "invalid.json: /platform/devices/0/kind" "$work/invalid.txt" || fail "the refusal does not name the pointer"
echo "sweep cli: passed"
