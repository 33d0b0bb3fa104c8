#!/usr/bin/env bash
# The main job: set up the machine, build, and run the default boot scenario
# on the host platform, printing its trace. Extra arguments go to amtboot-sim.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh >&2
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" --target amtboot-sim >/dev/null
exec ./build/host/tools/amtboot-sim "$@"
