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
#include <string>

#include <nlohmann/json.hpp>

#include "hostsim/core/variables.h"
#include "hostsim/scenario/host_platform.h"
#include "legacy/legacy_options.h"
#include "bench/variable_totals.h"
#include "platform/firmware.h"
#include "services/connect.h"
#include "support/status.h"

namespace {

nlohmann::json Description() {
  using json = nlohmann::json;
  json entries = json::array();
  json namespaces = json::array();
  for (unsigned i = 1; i <= 28; ++i) {
    json e = {{"index", i}, {"manufacturer", "Device " + std::to_string(i)}};
    if (i <= 16) {
      e.update({{"device_type", "Harddisk"}, {"device", "0x1D"}, {"class", 1}, {"subclass", 8}, {"ibv2", i}});
      namespaces.push_back({{"nsid", i}});
    } else if (i <= 20) {
      e.update({{"device_type", "USB"}, {"device", "0x14"}});
    } else if (i <= 24) {
      e.update({{"device_type", "Network"}, {"device", "0x1F"}, {"function", 6}});
    } else {
      e.update({{"device_type", "Harddisk"}, {"device", "0x1D"}});
    }
    entries.push_back(e);
  }
  return {{"pci_root_bridges", json::array({0})},
          {"legacy_bios", {{"entries", entries}}},
          {"devices", json::array({{{"kind", "usb_controller"}, {"name", "xhci"}, {"pci_device", "0x14"}},
                                   {{"kind", "nvme_controller"}, {"name", "nvme"}, {"pci_device", "0x1D"},
                                    {"namespaces", namespaces}},
                                   {{"kind", "network_controller"}, {"name", "lan"}, {"pci_device", "0x1F"},
                                    {"pci_function", 6}}})}};
}

struct LegacyMachine {
  std::unique_ptr<hostsim::HostPlatform> host;
  hostsim::Variables *variables = nullptr;

  LegacyMachine() {
    host = std::make_unique<hostsim::HostPlatform>(Description());
    host->Get().GetTrace().SetKeepVerbose(false);
    host->CaptureFirmware();
    IgnoreStatus(ConnectAllControllers());
    variables = &host->Get().Get<hostsim::Variables>();
  }
  ~LegacyMachine() {
    host->Finish();
    FirmwareCapture(nullptr, nullptr);
  }
};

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
