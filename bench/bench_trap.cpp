// What one trapped instruction of a program costs: a loop of 1,000 of one
// kind (rdtsc, cpuid, in from the PIT's port 0x61) in an image's code,
// called as the platform calls image code. The time per iteration over
// 1,000 is the cost of one trap: the signal, the decoder, the model and the
// return to the program.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/hardware/image_hardware.h"
#include "hostsim/hardware/pit.h"
#include "hostsim/pe/image_calls.h"
#include "hostsim/pe/pe_header.h"
#include "hostsim/pe/pe_loader.h"

namespace {

constexpr int kLoop = 1000;

// mov r8d, 1000; loop: BODY; dec r8d; jnz loop; ret (with rbx saved around it).
std::vector<uint8_t> Loop(const std::vector<uint8_t> &body) {
  std::vector<uint8_t> code = {0x53, 0x41, 0xB8, kLoop & 0xFF, kLoop >> 8, 0x00, 0x00};
  code.insert(code.end(), body.begin(), body.end());
  const int back = -static_cast<int>(body.size() + 3 + 2);
  code.insert(code.end(), {0x41, 0xFF, 0xC8, 0x75, static_cast<uint8_t>(back), 0x5B, 0xC3});
  return code;
}

void RunLoop(benchmark::State &state, const std::vector<uint8_t> &body) {
  hostsim::TrapImageHardware();
  hostsim::Platform platform;
  platform.Add<hostsim::Pit>();
  const std::vector<uint8_t> code = Loop(body);
  // BuildPeImage puts a ret at the entry point and the code after it, at RVA 0x1001.
  const std::vector<uint8_t> file = hostsim::BuildPeImage(
      {hostsim::kPeMachineX64, hostsim::kPeSubsystemEfiApplication, std::string(code.begin(), code.end())});
  std::string why;
  std::unique_ptr<hostsim::LoadedPe> pe = hostsim::LoadPe(file.data(), file.size(), &why);
  if (pe == nullptr) return state.SkipWithError(why.c_str());
  auto fn = reinterpret_cast<void (*)()>(pe->Base() + 0x1001);
  for (auto _ : state) hostsim::CallIntoImage([&] { fn(); });
  // Seconds per trapped instruction.
  state.counters["per_trap"] = benchmark::Counter(
      kLoop, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TrapRdtsc(benchmark::State &state) { RunLoop(state, {0x0F, 0x31}); }
void BM_TrapCpuid(benchmark::State &state) { RunLoop(state, {0x31, 0xC0, 0x0F, 0xA2}); }  // xor eax, eax; cpuid
void BM_TrapPortIn(benchmark::State &state) { RunLoop(state, {0xE4, 0x61}); }             // in al, 0x61
BENCHMARK(BM_TrapRdtsc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrapCpuid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrapPortIn)->Unit(benchmark::kMicrosecond);

}  // namespace
