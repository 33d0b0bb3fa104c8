// The default scenario's road: the driver boots real GRUB from the
// redirected CD, GRUB shows its menu and starts Linux's EFI stub, which exits
// boot services. Run whole, then with Linux's stub scripted to take the
// machine over at its start (GRUB's part is the difference), then with GRUB
// scripted so (the driver's part): the shares of GRUB and Linux in the wall
// time. The counters are the instructions of the programs the trap served
// per run, by kind; a trap costs a signal, its cost is the run's time over
// its trapped instructions at most. Library and image (AMTBOOT_IMAGE_FILE).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/driver_entry.h"
#include "hostsim/hardware/image_hardware.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/scenario/scenario_runner.h"

namespace {

using Kind = hostsim::TrappedInstruction::Kind;

enum class Part { Whole, WithoutLinux, DriverOnly };

const std::vector<uint8_t> &DriverImage() {
  static const std::vector<uint8_t> image = [] {
    std::ifstream in(AMTBOOT_BENCH_IMAGE, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  return image;
}

// The default scenario with the named programs scripted to take the machine
// over as soon as they start, and without the expectations those change.
hostsim::Scenario Road(Part part) {
  std::ifstream in(AMTBOOT_BENCH_SCENARIO);
  nlohmann::json doc = nlohmann::json::parse(in);
  auto script = [&](const std::string &name) {
    for (auto &image : doc["platform"]["images"])
      if (image["name"] == name) image["behaviour"] = {{"take_over", true}};
  };
  if (part != Part::Whole) {
    script("linux");
    doc["expect"].erase("boot_attempts");
    doc["expect"].erase("trace_contains");
  }
  if (part == Part::DriverOnly) {
    script("grub-cd");
    doc["expect"].erase("console_contains");
  }
  return hostsim::ParseScenario(doc, AMTBOOT_BENCH_SCENARIO);
}

void RunRoad(benchmark::State &state, Part part, bool image) {
  if (image && DriverImage().empty()) return state.SkipWithError("no image at " AMTBOOT_BENCH_IMAGE);
  ::setenv("AMTBOOT_MEDIA_DIR", AMTBOOT_MEDIA_DIR, 0);
  hostsim::TrapImageHardware();
  const hostsim::Scenario scenario = Road(part);
  hostsim::RunOptions options;
  options.driver_entry = &DriverEntry;
  if (image) options.driver_image = DriverImage();
  uint64_t before[hostsim::kTrappedKinds];
  for (size_t k = 0; k < hostsim::kTrappedKinds; ++k) before[k] = hostsim::TrappedInstructions(static_cast<Kind>(k));
  for (auto _ : state) {
    hostsim::RunResult result = hostsim::RunScenario(scenario, options);
    if (!result.Passed()) return state.SkipWithError("the default road failed (scripts/make_media.sh " AMTBOOT_MEDIA_DIR ")");
  }
  auto per_run = [&](Kind kind) {
    const uint64_t n = hostsim::TrappedInstructions(kind) - before[static_cast<size_t>(kind)];
    return benchmark::Counter(static_cast<double>(n) / static_cast<double>(state.iterations()));
  };
  state.counters["tsc_reads"] = per_run(Kind::ReadTsc);
  state.counters["port_io"] = benchmark::Counter(per_run(Kind::PortIn).value + per_run(Kind::PortOut).value);
  state.counters["memory_io"] = benchmark::Counter(per_run(Kind::Load).value + per_run(Kind::Store).value);
  state.counters["cpuid"] = per_run(Kind::Cpuid);
  state.counters["cr_cli_sti_hlt"] = benchmark::Counter(per_run(Kind::ReadControl).value +
                                                        per_run(Kind::InterruptFlag).value + per_run(Kind::Halt).value);
}

void BM_DefaultRoadLibrary(benchmark::State &state) { RunRoad(state, Part::Whole, false); }
void BM_DefaultRoadImage(benchmark::State &state) { RunRoad(state, Part::Whole, true); }
void BM_DefaultRoadWithoutLinuxLibrary(benchmark::State &state) { RunRoad(state, Part::WithoutLinux, false); }
void BM_DefaultRoadDriverOnlyLibrary(benchmark::State &state) { RunRoad(state, Part::DriverOnly, false); }
BENCHMARK(BM_DefaultRoadLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultRoadImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultRoadWithoutLinuxLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultRoadDriverOnlyLibrary)->Unit(benchmark::kMillisecond);

}  // namespace
