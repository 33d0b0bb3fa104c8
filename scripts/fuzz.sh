#!/usr/bin/env bash
# Longer fuzz campaigns than the short runs of the test command:
#
#   ./scripts/fuzz.sh [TARGET] [SECONDS] [RUNS]
#
# TARGET is one fuzz target (fuzz_refresh or refresh) or "all" (the default);
# SECONDS is how long each target explores (default 60); with RUNS a target
# stops after that many inputs if that comes first (0, the default: no
# limit), so "fuzz.sh refresh 86400 1000000" is a campaign of a million. Targets are built in
# the host-asan build (AddressSanitizer and UBSan) and run one after another.
# Each keeps its corpus in build/host-asan/fuzz/work/corpus/<name>/, so a
# campaign goes on from where the last one stopped; the seeds in
# fuzz/corpus/<name>/ are read too, never written. Crash inputs are written
# to build/host-asan/fuzz/work/artifacts/. Exits 1 if any target failed.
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
  name=${target#fuzz_}
  if [ ! -f "fuzz/fuzz_$name.cpp" ]; then
    echo "fuzz.sh: no fuzz target '$target'; the targets are:" >&2
    for source in fuzz/fuzz_*.cpp; do basename "$source" .cpp; done >&2
    exit 2
  fi
  names=("$name")
fi

./scripts/setup.sh >&2
cmake --preset host-asan >/dev/null
cmake --build --preset host-asan -j "$(nproc)" --target "${names[@]/#/fuzz_}"

root=$(pwd)
work=$root/build/host-asan/fuzz/work
mkdir -p "$work/artifacts"
failed=()
for name in "${names[@]}"; do
  corpus=$work/corpus/$name
  mkdir -p "$corpus"
  echo "fuzz.sh: fuzz_$name for $seconds s, corpus $corpus"
  # From the work folder: libFuzzer puts any file it is not told where to put
  # in the current folder.
  # Seeds made from real media (no folder in fuzz/corpus) come from the media build.
  seeds=$root/fuzz/corpus/$name
  if [ ! -d "$seeds" ]; then
    seeds=$root/build/host-asan/media/fuzz/$name
    [ -d "$seeds" ] || ./scripts/make_media.sh "$root/build/host-asan/media" >&2
  fi
  if ! (cd "$work" && "$root/build/host-asan/fuzz/fuzz_$name" -max_total_time="$seconds" -runs="$([ "$runs" = 0 ] && echo -1 || echo "$runs")" \
          -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/$name-" "$corpus" "$seeds"); then
    failed+=("fuzz_$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]}; their inputs are in $work/artifacts/" >&2
  exit 1
fi
echo "fuzz.sh: ${#names[@]} target(s) ran $seconds s each without a finding"
