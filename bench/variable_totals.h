// The variable service counts a benchmark reports per iteration: GetVariable
// and SetVariable calls, the SetVariable calls that changed nothing and the
// non-volatile bytes written, as the host platform counts them.
#ifndef AMTBOOT_BENCH_VARIABLE_TOTALS_H
#define AMTBOOT_BENCH_VARIABLE_TOTALS_H

#include <benchmark/benchmark.h>

#include <cstdint>

#include "hostsim/core/variables.h"

namespace bench {

struct VariableTotals {
  uint64_t reads = 0, writes = 0, unchanged = 0, nv_bytes = 0;
  void Add(const hostsim::VariableCounters &before, const hostsim::VariableCounters &after) {
    reads += after.reads - before.reads;
    writes += after.writes - before.writes;
    unchanged += after.unchanged_writes - before.unchanged_writes;
    nv_bytes += after.nv_bytes_written - before.nv_bytes_written;
  }
  void Report(benchmark::State &state) const {
    const double n = static_cast<double>(state.iterations());
    state.counters["GetVariable"] = static_cast<double>(reads) / n;
    state.counters["SetVariable"] = static_cast<double>(writes) / n;
    state.counters["UnchangedWrites"] = static_cast<double>(unchanged) / n;
    state.counters["NVBytesWritten"] = static_cast<double>(nv_bytes) / n;
  }
};

}  // namespace bench

#endif
