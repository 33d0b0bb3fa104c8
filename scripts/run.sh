#!/usr/bin/env bash
# The main job: set up the machine, build, and run the default boot scenario
# on the host platform, printing its trace. Extra arguments go to amtboot-sim.
# The default scenario boots real GRUB from media the media script makes
# (build/host/media; kept while it is up to date).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh >&2
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" --target amtboot-sim >/dev/null
./scripts/make_media.sh build/host/media >&2
exec ./build/host/tools/amtboot-sim "$@"
