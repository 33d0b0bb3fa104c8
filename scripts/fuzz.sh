#!/usr/bin/env bash
# Longer fuzz campaigns than the short runs of the test command:
#
#   ./scripts/fuzz.sh [TARGET] [SECONDS] [RUNS]
#
# TARGET is a fuzz target (fuzz_refresh or refresh), several separated by
# commas (run in that order), or "all" (the default);
# SECONDS is how long each target explores (default 60); with RUNS a target
# stops after that many inputs if that comes first (0, the default: no
# limit), so "fuzz.sh refresh 86400 1000000" is a campaign of a million. Targets are built in
# the host-asan build (AddressSanitizer and UBSan) and run one after another
# (see FUZZ_JOBS).
# Each keeps its corpus in build/host-asan/fuzz/work/corpus/<name>/, so a
# campaign goes on from where the last one stopped; the seeds in
# fuzz/corpus/<name>/ are read too, never written. Crash inputs are written
# to build/host-asan/fuzz/work/artifacts/. Exits 1 if any target failed.
#
# FUZZ_JOBS=N runs up to N targets at once (default 1), each pinned to one
# core when FUZZ_CORES lists them ("4 5 6 7"; a target takes the next free
# one), and FUZZ_NICE=K runs them with nice -n K. Each target's libFuzzer
# output goes to build/host-asan/fuzz/work/logs/<name>.log, and a table of
# every target's executions, seconds, executions per second and result ends
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
seconds=${2:-60}
runs=${3:-0}
if ! [[ "$runs" =~ ^(0|[1-9][0-9]*)$ ]]; then
  echo "fuzz.sh: RUNS must be a whole number, not '$runs'" >&2
  exit 2
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "fuzz.sh: SECONDS must be a positive whole number, not '$seconds'" >&2
  exit 2
fi

names=()
if [ "$target" = all ]; then
  for source in fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    names+=("${name#fuzz_}")
  done
else
  IFS=, read -r -a listed <<<"$target"
  for one in "${listed[@]}"; do
    name=${one#fuzz_}
    if [ ! -f "fuzz/fuzz_$name.cpp" ]; then
      echo "fuzz.sh: no fuzz target '$one'; the targets are:" >&2
      for source in fuzz/fuzz_*.cpp; do basename "$source" .cpp; done >&2
      exit 2
    fi
    names+=("$name")
  done
fi

./scripts/setup.sh >&2
cmake --preset host-asan >/dev/null
cmake --build --preset host-asan -j "$(nproc)" --target "${names[@]/#/fuzz_}"

root=$(pwd)
work=$root/build/host-asan/fuzz/work
mkdir -p "$work/artifacts" "$work/logs"
jobs=${FUZZ_JOBS:-1}
read -r -a cores <<<"${FUZZ_CORES:-}"
nice=${FUZZ_NICE:-0}

# Seeds made from real media (no folder in fuzz/corpus) come from the media build.
for name in "${names[@]}"; do
  if [ ! -d "$root/fuzz/corpus/$name" ] && [ ! -d "$root/build/host-asan/media/fuzz/$name" ]; then
    ./scripts/make_media.sh "$root/build/host-asan/media" >&2
    break
  fi
done

# run_one NAME CORE: one campaign (pinned to CORE unless it is empty), its
# output in logs/NAME.log, its result in logs/NAME.result ("clean" or
# "FAILED (exit N)").
run_one() {
  local name=$1 core=$2
  local corpus=$work/corpus/$name log=$work/logs/$name.log
  local seeds=$root/fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=$root/build/host-asan/media/fuzz/$name
  mkdir -p "$corpus"
  local pin=()
  if [ -n "$core" ]; then pin=(taskset -c "$core"); fi
  echo "fuzz.sh: fuzz_$name for $seconds s${core:+ on core $core}, corpus $corpus"
  # From the work folder: libFuzzer puts any file it is not told where to put
  # in the current folder.
  local status=0
  (cd "$work" && nice -n "$nice" "${pin[@]}" "$root/build/host-asan/fuzz/fuzz_$name" -max_total_time="$seconds" \
     -runs="$([ "$runs" = 0 ] && echo -1 || echo "$runs")" -rss_limit_mb=2048 \
     -artifact_prefix="$work/artifacts/$name-" "$corpus" "$seeds") >"$log" 2>&1 || status=$?
  if [ "$status" = 0 ]; then
    echo clean >"$work/logs/$name.result"
  else
    echo "FAILED (exit $status)" >"$work/logs/$name.result"
    tail -n 30 "$log" >&2
  fi
}

# Up to $jobs at once; a target started when one ends takes its core.
declare -A core_of=()
free_cores=("${cores[@]}")
for name in "${names[@]}"; do
  rm -f "$work/logs/$name.result"
  if [ "${#core_of[@]}" -ge "$jobs" ]; then
    ended=
    wait -n -p ended || true
    free_cores+=("${core_of[$ended]}")
    unset "core_of[$ended]"
  fi
  core=
  if [ ${#free_cores[@]} -gt 0 ]; then
    core=${free_cores[0]}
    free_cores=("${free_cores[@]:1}")
  fi
  run_one "$name" "$core" &
  core_of[$!]=$core
done
wait || true

# The table: from libFuzzer's last status line and its "Done N runs in S second(s)".
failed=()
printf '%-28s %12s %9s %10s  %s\n' target executions seconds exec/s result
for name in "${names[@]}"; do
  log=$work/logs/$name.log
  result=$(cat "$work/logs/$name.result" 2>/dev/null || echo "FAILED (no result)")
  [ "$result" = clean ] || failed+=("fuzz_$name")
  done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -n 1 || true)
  execs=$(sed -E 's/^Done ([0-9]+) runs.*/\1/' <<<"$done_line")
  secs=$(sed -E 's/^Done [0-9]+ runs in ([0-9]+) second.*/\1/' <<<"$done_line")
  rate=$(grep -oE 'exec/s: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2 || true)
  # Under a second libFuzzer gives no rate.
  if [ "${rate:-0}" = 0 ] && [ -n "$execs" ]; then rate=">$execs"; fi
  printf '%-28s %12s %9s %10s  %s\n' "$name" "${execs:--}" "${secs:--}" "${rate:--}" "$result"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]}; their inputs are in $work/artifacts/, their output in $work/logs/" >&2
  exit 1
fi
echo "fuzz.sh: ${#names[@]} target(s) ran without a finding"
