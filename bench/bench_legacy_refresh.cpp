// The legacy option refresh on a CSM platform with 28 usable BBS entries:
// 16 NVMe namespaces (indexes 1 to 16), four USB devices (17 to 20), four
// network cards' boot ROMs (21 to 24) and four add-in disks (25 to 28), each
// with its own manufacturer text in low memory, the verbose trace off.
// BM_LegacyRefreshFirst creates every legacy option; BM_LegacyRefreshUnchanged
// runs again over the state the first refresh left. Counters per refresh:
// GetVariable and SetVariable calls, the SetVariable calls that changed
// nothing, and the non-volatile bytes written, as the host platform counts
// them.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/legacy_machine.h"
#include "bench/variable_totals.h"
#include "legacy/legacy_options.h"
#include "legacy/legacy_refresh.h"

namespace {

using Totals = bench::VariableTotals;

void BM_LegacyRefreshFirst(benchmark::State &state) {
  Totals totals;
  for (auto _ : state) {
    state.PauseTiming();
    auto machine = std::make_unique<LegacyMachine>();
    const hostsim::VariableCounters before = machine->variables->Counters();
    state.ResumeTiming();
    IgnoreStatus(RefreshLegacyBootOptions());
    state.PauseTiming();
    totals.Add(before, machine->variables->Counters());
    machine.reset();
    state.ResumeTiming();
  }
  totals.Report(state);
}
BENCHMARK(BM_LegacyRefreshFirst)->Unit(benchmark::kMillisecond);

void BM_LegacyRefreshUnchanged(benchmark::State &state) {
  LegacyMachine machine;
  IgnoreStatus(RefreshLegacyBootOptions());
  Totals totals;
  const hostsim::VariableCounters before = machine.variables->Counters();
  for (auto _ : state) IgnoreStatus(RefreshLegacyBootOptions());
  totals.Add(before, machine.variables->Counters());
  totals.Report(state);
}
BENCHMARK(BM_LegacyRefreshUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
