// Device path to text and back, on the paths a boot prints most: a disk
// boot option's file path and a multi-instance console variable.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "hostsim/text/device_path_text.h"

namespace {

// Times each direction on its own over the same two texts. To-text parses its input once before
// the loop, so only formatting is measured; from-text parses anew in every iteration, which
// includes destroying the result.
const char kDiskPath[] =
    "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,8BE4DF61-93CA-11D2-AA0D-00E098032B8C,0x800,0x100000)/"
    "\\EFI\\BOOT\\BOOTX64.EFI";
// Commas outside parentheses separate instances, so this text holds four; commas inside, as in
// Uart(115200,8,N,1), belong to the node.
const char kConsolePath[] =
    "PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0303,0x0),PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0501,0x0)/Uart(115200,8,N,1)/"
    "VenPcAnsi(),PciRoot(0x0)/Pci(0x16,0x3)/Uart(115200,8,N,1)/VenVt100Plus(),PciRoot(0x0)/Pci(0x2,0x0)/"
    "AcpiAdr(0x80013400)";

// Precondition: the text must parse, since the result is dereferenced directly.
std::vector<uint8_t> Binary(const char *text) { return *hostsim::DevicePathFromText(text, nullptr); }

void BM_DevicePathToText(benchmark::State &state, const char *text) {
  std::vector<uint8_t> path = Binary(text);
  for (auto _ : state) {
    std::string s = hostsim::DevicePathToText(path.data(), path.size());
    benchmark::DoNotOptimize(s);
  }
  // Throughput counts bytes of the binary path, not characters of the text produced.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * path.size()));
}

void BM_DevicePathFromText(benchmark::State &state, const char *text) {
  for (auto _ : state) {
    auto bytes = hostsim::DevicePathFromText(text, nullptr);
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK_CAPTURE(BM_DevicePathToText, disk_option, kDiskPath);
BENCHMARK_CAPTURE(BM_DevicePathToText, console_variable, kConsolePath);
BENCHMARK_CAPTURE(BM_DevicePathFromText, disk_option, kDiskPath);
BENCHMARK_CAPTURE(BM_DevicePathFromText, console_variable, kConsolePath);

}  // namespace
