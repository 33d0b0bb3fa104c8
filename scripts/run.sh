#!/usr/bin/env bash
# The main job: set up the machine, build, and run the default boot scenario
# on the host platform, printing its trace. Extra arguments go to amtboot-sim.
# The build is quiet when it succeeds; when it fails its output is shown.
# The default scenario boots real GRUB from media the media script makes
# (build/host/media; kept while it is up to date).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh >&2
log=$(mktemp)
if ! { cmake --preset host && cmake --build --preset host -j "$(nproc)" --target amtboot-sim; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "run: the build failed (its output is above)" >&2
  exit 1
fi
rm -f "$log"
./scripts/make_media.sh build/host/media >&2
exec ./build/host/tools/amtboot-sim "$@"
