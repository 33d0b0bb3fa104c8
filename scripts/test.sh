#!/usr/bin/env bash
# The test command: set up the machine, build the host library with
# AddressSanitizer and UBSan and the PE32+ image, and run every test: unit
# tests, the image check, the scenarios and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)
cmake --preset host-asan
cmake --build --preset host-asan -j "$jobs"
cmake --preset uefi
cmake --build --preset uefi -j "$jobs"

status=0
ctest --preset uefi || status=1
ctest --preset host-asan -j "$jobs" || status=1
exit $status
