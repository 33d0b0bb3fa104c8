// Starting the driver: the library's entry point against the image loaded
// from the driver's firmware volume (LoadImage: the PE32 section read, the
// image laid out and relocated; then StartImage and the entry point), on the
// default scenario's platform; and the default scenario run both ways. The image is the one the uefi preset builds
// (AMTBOOT_IMAGE_FILE); without it the image benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/driver_entry.h"
#include "hostsim/images/images.h"
#include "hostsim/scenario/machine.h"
#include "hostsim/hardware/image_hardware.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/scenario/scenario_models.h"
#include "hostsim/scenario/scenario_runner.h"

namespace {

const std::vector<uint8_t> &Image() {
  static const std::vector<uint8_t> image = [] {
    std::ifstream in(AMTBOOT_BENCH_IMAGE, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  return image;
}

const hostsim::Scenario &DefaultScenario() {
  static const hostsim::Scenario scenario = hostsim::LoadScenarioFile(AMTBOOT_BENCH_SCENARIO);
  return scenario;
}

// Only the start is timed: the platform is built and its components
// started before, and it is torn down after (which takes most of an
// iteration, hence the fixed number of them).
void StartDriver(benchmark::State &state, bool image) {
  if (image && Image().empty()) return state.SkipWithError("no image at " AMTBOOT_BENCH_IMAGE);
  hostsim::TrapImageHardware();
  const hostsim::Scenario &scenario = DefaultScenario();
  for (auto _ : state) {
    hostsim::Platform p;
    hostsim::BuildPlatform(p, hostsim::Node(scenario.platform, "/platform"), hostsim::BuildContext{});
    if (p.Find<hostsim::Images>() == nullptr) p.Add<hostsim::Images>();
    hostsim::FirmwareVolume *fv =
        image ? &hostsim::AddDriverFile(p, hostsim::DriverFileOfImage(Image())) : hostsim::FirmwareVolume::DriverVolume(p);
    p.StartComponents();
    const auto start = std::chrono::steady_clock::now();
    EFI_STATUS status = image ? hostsim::DispatchDriverFile(p, fv->Handle())
                              : hostsim::DispatchDriver(p, &DriverEntry, fv ? fv->Handle() : nullptr);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (status != EFI_SUCCESS) return state.SkipWithError("the driver did not start");
    p.FinishBoot(false);
  }
}

void BM_StartDriverLibrary(benchmark::State &state) { StartDriver(state, false); }
void BM_StartDriverImage(benchmark::State &state) { StartDriver(state, true); }
BENCHMARK(BM_StartDriverLibrary)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartDriverImage)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

void RunDefault(benchmark::State &state, bool image) {
  if (image && Image().empty()) return state.SkipWithError("no image at " AMTBOOT_BENCH_IMAGE);
  // The default scenario boots GRUB from the media the media script makes.
  ::setenv("AMTBOOT_MEDIA_DIR", AMTBOOT_MEDIA_DIR, 0);
  hostsim::RunOptions options;
  options.driver_entry = &DriverEntry;
  if (image) options.driver_image = Image();
  for (auto _ : state) {
    hostsim::RunResult result = hostsim::RunScenario(DefaultScenario(), options);
    if (!result.Passed()) return state.SkipWithError("the default scenario failed");
  }
}

void BM_DefaultScenarioLibrary(benchmark::State &state) { RunDefault(state, false); }
void BM_DefaultScenarioImage(benchmark::State &state) { RunDefault(state, true); }
BENCHMARK(BM_DefaultScenarioLibrary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DefaultScenarioImage)->Unit(benchmark::kMicrosecond);

}  // namespace
