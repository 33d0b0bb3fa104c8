// One boot option refresh on a platform with N fixed disks (one SATA port
// each, no options yet), the request marker installed and the verbose trace
// off, as BM_RefreshFirst and BM_RefreshUnchanged set it up, for counting
// instructions with callgrind (bench/refresh_instructions.py):
//
//   amtboot-refresh-once N first      the refresh that creates every option
//   amtboot-refresh-once N unchanged  a refresh over what the first one left
//
// With a third argument `legacy`, the legacy option refresh instead, on the
// CSM platform of BM_LegacyRefresh* with N usable BBS entries
// (bench/legacy_machine.h).
//
// Only MeasuredRefresh runs the refresh that is counted
// (--toggle-collect=MeasuredRefresh). It prints the variable counters of
// that refresh: GetVariable and SetVariable calls, non-volatile bytes
// written, and of those the bytes of BootOrder's rewrites (one per added
// option, each as long as the order then is).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/legacy_machine.h"
#include "bench/refresh_machine.h"
#include "boot_manager/refresh.h"
#include "legacy/legacy_options.h"
#include "legacy/legacy_refresh.h"

namespace {
bool legacy = false;
EFI_STATUS Refresh() { return legacy ? RefreshLegacyBootOptions() : RefreshBootOptions(); }
}  // namespace

extern "C" __attribute__((noinline)) EFI_STATUS MeasuredRefresh() { return Refresh(); }

int main(int argc, char **argv) {
  if ((argc != 3 && argc != 4) || (std::strcmp(argv[2], "first") != 0 && std::strcmp(argv[2], "unchanged") != 0) ||
      (argc == 4 && std::strcmp(argv[3], "legacy") != 0)) {
    std::fprintf(stderr, "usage: %s DISKS first|unchanged [legacy]\n", argv[0]);
    return 2;
  }
  legacy = argc == 4;
  const unsigned count = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  std::unique_ptr<RefreshMachine> disks;
  std::unique_ptr<LegacyMachine> entries;
  if (legacy) {
    entries = std::make_unique<LegacyMachine>(count);
  } else {
    disks = std::make_unique<RefreshMachine>(count);
  }
  hostsim::Platform &p = legacy ? entries->host->Get() : disks->host->Get();
  hostsim::Variables &variables = legacy ? *entries->variables : *disks->variables;

  if (std::strcmp(argv[2], "unchanged") == 0 && Refresh() != EFI_SUCCESS) return 1;
  const hostsim::VariableCounters before = variables.Counters();
  const size_t first_event = p.GetTrace().Events().size();
  if (MeasuredRefresh() != EFI_SUCCESS) return 1;
  const hostsim::VariableCounters &after = variables.Counters();
  // "SetVariable BootOrder {GUID} NV+BS+RT 6 bytes..."
  unsigned long long order_bytes = 0;
  const auto &events = p.GetTrace().Events();
  for (size_t i = first_event; i < events.size(); ++i) {
    const std::string &text = events[i].text;
    if (events[i].category != "variable" || text.rfind("SetVariable BootOrder ", 0) != 0) continue;
    const size_t bytes = text.find(" bytes");
    if (bytes == std::string::npos) continue;
    const size_t number = text.rfind(' ', bytes - 1);
    order_bytes += std::strtoull(text.c_str() + number + 1, nullptr, 10);
  }
  std::printf("GetVariable %llu SetVariable %llu NVBytesWritten %llu BootOrderBytes %llu\n",
              static_cast<unsigned long long>(after.reads - before.reads),
              static_cast<unsigned long long>(after.writes - before.writes),
              static_cast<unsigned long long>(after.nv_bytes_written - before.nv_bytes_written), order_bytes);
  return 0;
}
