#!/usr/bin/env bash
# The test command: set up the machine, build the host library with
# AddressSanitizer and UBSan, the scenario runner of the plain host build that
# ./scripts/run.sh uses (built only, so that it cannot break unseen; the
# tests are the same as the sanitized ones) and the PE32+ image (checked as
# it is linked), then run every test: unit tests, the image checks, the
# scenarios, short fuzz runs and the budgeted fault sweep (longer fuzz
# campaigns: ./scripts/fuzz.sh; the complete sweep: ./scripts/sweep.sh).
#
# Both host builds carry line tables only (what sanitizer reports and stack
# traces need) instead of full debug information, which compiles a quarter
# faster; `cmake --preset host-asan` or `--preset host` alone gives full
# debug information. With that, the precompiled headers and lld of the host
# builds and one test process per GoogleTest suite (CONTRIBUTING.md), the
# command stays within ten minutes from a clean clone on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)
cmake --preset host-asan -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" -DCMAKE_C_FLAGS_DEBUG="-O0 -gline-tables-only"
cmake --build --preset host-asan -j "$jobs"
cmake --preset host -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG"
cmake --build --preset host -j "$jobs" --target amtboot-sim
cmake --preset uefi
cmake --build --preset uefi -j "$jobs"

status=0
ctest --preset uefi || status=1
ctest --preset host-asan -j "$jobs" || status=1
exit $status
