#!/usr/bin/env bash
# The complete fault sweep of the scenario suite: every kind (alloc, nv-fail,
# power-loss) at every point of every boot (docs/fault-sweep.md). The test
# command runs a budgeted sweep (CTest sweep.suite); this one runs them all.
#   scripts/sweep.sh [JOBS] [BUILD_DIR]     (default: 4 jobs, build/host-asan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-4}
build=${2:-$root/build/host-asan}
sim=$build/tools/amtboot-sim
[ -x "$sim" ] || { echo "$sim is not built: cmake --preset host-asan && cmake --build --preset host-asan" >&2; exit 2; }
[ -d "$build/media" ] || "$root/scripts/make_media.sh" "$build/media"
exec "$sim" --media "$build/media" sweep all -j "$jobs" --timeout 120 "$root"/scenarios/*.json "$root"/scenarios/programs/*.json
