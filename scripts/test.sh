#!/usr/bin/env bash
# The test command: set up the machine, build the host library with
# AddressSanitizer and UBSan, the plain host build that ./scripts/run.sh uses
# (built only, so that it cannot break unseen; its tests are the same as the
# sanitized ones) and the PE32+ image (checked as it is linked), then run
# every test: unit tests, the image checks, the scenarios and short fuzz runs
# (longer fuzz campaigns: ./scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)
cmake --preset host-asan
cmake --build --preset host-asan -j "$jobs"
cmake --preset host
cmake --build --preset host -j "$jobs"
cmake --preset uefi
cmake --build --preset uefi -j "$jobs"

status=0
ctest --preset uefi || status=1
ctest --preset host-asan -j "$jobs" || status=1
exit $status
