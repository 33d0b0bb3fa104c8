// Variable services on a store of 500 variables, called through the
// runtime services table as the driver calls them (trace included).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "hostsim/core/variables.h"

namespace hostsim {
namespace {

constexpr size_t kVariables = 500;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Every call adds to the boot's trace; a fresh platform every so many calls
// keeps the trace from growing without bound over millions of iterations.
constexpr int64_t kCallsPerPlatform = 20000;

std::u16string Name(size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "Boot%04zX", i);
  return std::u16string(buf, buf + 8);
}

struct Bench {
  std::unique_ptr<Platform> platform;
  std::vector<std::u16string> names;
  EFI_RUNTIME_SERVICES *rt = nullptr;

  bool keep_reads = true;

  explicit Bench(bool keep_read_trace = true) : keep_reads(keep_read_trace) {
    for (size_t i = 0; i < kVariables; ++i) names.push_back(Name(i));
    Rebuild();
  }
  void Rebuild() {
    platform.reset();
    platform = std::make_unique<Platform>();
    platform->GetTrace().SetKeepVerbose(keep_reads);
    VariableStore store;
    for (size_t i = 0; i < kVariables; ++i) {
      store.Put(VariableRecord{names[i], kEfiGlobalVariableGuid, kNvBsRt, std::vector<uint8_t>(60, uint8_t(i))});
    }
    platform->Add<Variables>(std::move(store));
    rt = platform->RuntimeServices();
  }
  void MaybeRebuild(benchmark::State &state, int64_t calls) {
    if (calls % kCallsPerPlatform != 0) return;
    state.PauseTiming();
    Rebuild();
    state.ResumeTiming();
  }
};

// Argument 1: reads traced (the default of a run); 0: verbose trace off.
void BM_GetVariable(benchmark::State &state) {
  Bench b(state.range(0) != 0);
  uint8_t data[64];
  int64_t calls = 0;
  size_t i = 0;
  for (auto _ : state) {
    UINTN size = sizeof data;
    EFI_STATUS status = b.rt->GetVariable(b.names[i].c_str(), &kEfiGlobalVariableGuid, nullptr, &size, data);
    benchmark::DoNotOptimize(status);
    i = (i + 197) % kVariables;
    b.MaybeRebuild(state, ++calls);
  }
}
BENCHMARK(BM_GetVariable)->Arg(1)->Arg(0);

void BM_SetVariableChanged(benchmark::State &state) {
  Bench b;
  uint8_t data[60] = {};
  int64_t calls = 0;
  size_t i = 0;
  for (auto _ : state) {
    data[0] = static_cast<uint8_t>(calls);
    EFI_STATUS status = b.rt->SetVariable(b.names[i].c_str(), &kEfiGlobalVariableGuid, kNvBsRt, sizeof data, data);
    benchmark::DoNotOptimize(status);
    i = (i + 197) % kVariables;
    b.MaybeRebuild(state, ++calls);
  }
}
BENCHMARK(BM_SetVariableChanged);

void BM_SetVariableUnchanged(benchmark::State &state) {
  Bench b;
  std::vector<uint8_t> data(60, 7);
  int64_t calls = 0;
  for (auto _ : state) {
    EFI_STATUS status =
        b.rt->SetVariable(b.names[7].c_str(), &kEfiGlobalVariableGuid, kNvBsRt, data.size(), data.data());
    benchmark::DoNotOptimize(status);
    b.MaybeRebuild(state, ++calls);
  }
}
BENCHMARK(BM_SetVariableUnchanged);

// One whole GetNextVariableName walk over the 500 variables per iteration.
void BM_WalkVariableNames(benchmark::State &state) {
  Bench b(state.range(0) != 0);
  int64_t calls = 0;
  for (auto _ : state) {
    CHAR16 name[64] = {0};
    EFI_GUID guid{};
    size_t seen = 0;
    for (;;) {
      UINTN size = sizeof name;
      if (b.rt->GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) break;
      ++seen;
    }
    benchmark::DoNotOptimize(seen);
    calls += static_cast<int64_t>(kVariables) + 1;
    if (calls >= kCallsPerPlatform) {
      calls = 0;
      state.PauseTiming();
      b.Rebuild();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_WalkVariableNames)->Arg(1)->Arg(0);

}  // namespace
}  // namespace hostsim
