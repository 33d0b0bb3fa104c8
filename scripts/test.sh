#!/usr/bin/env bash
# The test command: set up the machine, build the host library with
# AddressSanitizer and UBSan, the scenario runner of the plain host build that
# ./scripts/run.sh uses (built only, so that it cannot break unseen; the
# tests are the same as the sanitized ones) and the PE32+ image (checked as
# it is linked), then run every test: unit tests, the image checks, the
# scenarios, short fuzz runs and the budgeted fault sweep (longer fuzz
# campaigns: ./scripts/fuzz.sh; the complete sweep: ./scripts/sweep.sh).
#
# The sanitized build carries line tables only (what sanitizer reports
# need), which keeps the whole command within half an hour on two cores;
# `cmake --preset host-asan` alone gives full debug information.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)
cmake --preset host-asan -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" -DCMAKE_C_FLAGS_DEBUG="-O0 -gline-tables-only"
cmake --build --preset host-asan -j "$jobs"
cmake --preset host
cmake --build --preset host -j "$jobs" --target amtboot-sim
cmake --preset uefi
cmake --build --preset uefi -j "$jobs"

status=0
ctest --preset uefi || status=1
ctest --preset host-asan -j "$jobs" || status=1
exit $status
