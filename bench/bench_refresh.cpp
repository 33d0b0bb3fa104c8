// The boot option refresh on platforms with 8 to 2048 fixed disks (the first
// refresh; the unchanged one up to 256)
// (one SATA port each, no options yet), the request marker installed, the
// verbose trace off. BM_RefreshFirst creates every option; BM_RefreshUnchanged
// runs again over the state the first refresh left. Counters per refresh:
// GetVariable and SetVariable calls, the SetVariable calls that changed
// nothing and the non-volatile bytes written, as the host platform counts
// them.
#include <benchmark/benchmark.h>

#include "bench/refresh_machine.h"
#include "bench/variable_totals.h"
#include "boot_manager/refresh.h"

namespace {

using Totals = bench::VariableTotals;

void BM_RefreshFirst(benchmark::State &state) {
  const unsigned disks = static_cast<unsigned>(state.range(0));
  Totals totals;
  for (auto _ : state) {
    state.PauseTiming();
    auto machine = std::make_unique<RefreshMachine>(disks);
    const hostsim::VariableCounters before = machine->variables->Counters();
    state.ResumeTiming();
    if (RefreshBootOptions() != EFI_SUCCESS) state.SkipWithError("the refresh failed");
    state.PauseTiming();
    totals.Add(before, machine->variables->Counters());
    machine.reset();
    state.ResumeTiming();
  }
  totals.Report(state);
}
BENCHMARK(BM_RefreshFirst)->Arg(8)->Arg(32)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_RefreshUnchanged(benchmark::State &state) {
  const unsigned disks = static_cast<unsigned>(state.range(0));
  RefreshMachine machine(disks);
  if (RefreshBootOptions() != EFI_SUCCESS) state.SkipWithError("the first refresh failed");
  Totals totals;
  const hostsim::VariableCounters before = machine.variables->Counters();
  for (auto _ : state) {
    if (RefreshBootOptions() != EFI_SUCCESS) state.SkipWithError("the refresh failed");
  }
  totals.Add(before, machine.variables->Counters());
  totals.Report(state);
}
BENCHMARK(BM_RefreshUnchanged)->Arg(8)->Arg(32)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
