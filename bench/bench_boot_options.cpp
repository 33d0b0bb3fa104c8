// The boot option list and the look-up of an existing option, with 25, 100
// and 1,000 options in BootOrder, on the host platform's variable services
// (verbose trace off). Counters: GetVariable and SetVariable calls per
// operation, as the host platform counts them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "boot_manager/boot_order.h"
#include "boot_manager/load_option.h"
#include "hostsim/core/platform.h"
#include "hostsim/core/real_time_clock.h"
#include "hostsim/core/system_reset.h"
#include "hostsim/core/variables.h"
#include "platform/device_path.h"
#include "platform/firmware.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNvBsRt = 7;

void Put16(Bytes &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// PciRoot(0x0)/Pci(0x17,0x0)/Sata(port,0xFFFF,0x0).
Bytes DiskPath(uint16_t port) {
  Bytes p = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
  p.insert(p.end(), {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 0x17});
  p.insert(p.end(), {MESSAGING_DEVICE_PATH, MSG_SATA_DP, 10, 0});
  Put16(p, port);
  Put16(p, 0xFFFF);
  Put16(p, 0);
  p.insert(p.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return p;
}

std::u16string Description(unsigned n) {
  std::string s = "SATA disk " + std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

// Boot#### data as this system writes it: EFI_LOAD_OPTION, trailer.
Bytes OptionData(unsigned n) {
  const Bytes path = DiskPath(static_cast<uint16_t>(n));
  Bytes out = {1, 0, 0, 0};
  Put16(out, static_cast<uint16_t>(path.size()));
  for (char16_t c : Description(n)) Put16(out, c);
  Put16(out, 0);
  out.insert(out.end(), path.begin(), path.end());
  out.insert(out.end(), {0x10, 0, 0, 0, 0x49, 0x53, 0x56, 0x51});
  return out;
}

std::u16string BootName(unsigned n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "Boot%04X", n);
  return std::u16string(buf, buf + 8);
}

// A platform whose BootOrder lists `count` valid options, 0 to count - 1.
struct Machine {
  std::unique_ptr<hostsim::Platform> platform;
  hostsim::Variables *variables = nullptr;

  explicit Machine(unsigned count) {
    platform = std::make_unique<hostsim::Platform>();
    platform->GetTrace().SetKeepVerbose(false);
    hostsim::VariableStore store;
    Bytes order;
    for (unsigned n = 0; n < count; ++n) {
      store.Put({BootName(n), hostsim::kEfiGlobalVariableGuid, kNvBsRt, OptionData(n)});
      Put16(order, static_cast<uint16_t>(n));
    }
    store.Put({u"BootOrder", hostsim::kEfiGlobalVariableGuid, kNvBsRt, order});
    hostsim::VariablesConfig config;
    config.limits.nv_total_bytes = 4 * 1024 * 1024;
    variables = &platform->Add<hostsim::Variables>(std::move(store), config);
    platform->Add<hostsim::SystemReset>();
    platform->Add<hostsim::RealTimeClock>();
    platform->StartComponents();
    FirmwareCapture(nullptr, platform->SystemTable());
  }
  ~Machine() {
    platform->FinishBoot(false);
    FirmwareCapture(nullptr, nullptr);
  }
};

void ReportCalls(benchmark::State &state, const Machine &machine, const hostsim::VariableCounters &before) {
  const hostsim::VariableCounters &after = machine.variables->Counters();
  const double iterations = static_cast<double>(state.iterations());
  state.counters["GetVariable"] = static_cast<double>(after.reads - before.reads) / iterations;
  state.counters["SetVariable"] = static_cast<double>(after.writes - before.writes) / iterations;
}

void BM_GetBootOptionList(benchmark::State &state) {
  const unsigned count = static_cast<unsigned>(state.range(0));
  Machine machine(count);
  const hostsim::VariableCounters before = machine.variables->Counters();
  for (auto _ : state) {
    UINTN listed = 0;
    LoadOption *list = GetBootOptionList(&listed);
    if (listed != count) state.SkipWithError("the list lost options");
    ReleaseLoadOptionArray(list, listed);
  }
  ReportCalls(state, machine, before);
}
BENCHMARK(BM_GetBootOptionList)->Arg(25)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Looks up the last option of BootOrder; the key carries the option's own
// number or none, as the caller asks.
void FindLastBootOption(benchmark::State &state, bool key_has_own_number) {
  const unsigned count = static_cast<unsigned>(state.range(0));
  Machine machine(count);
  const unsigned last = count - 1;
  const Bytes path = DiskPath(static_cast<uint16_t>(last));
  const std::u16string description = Description(last);
  LoadOption key{};
  key.OptionNumber = key_has_own_number ? last : LOAD_OPTION_NUMBER_UNASSIGNED;
  key.Description = const_cast<CHAR16 *>(description.c_str());
  key.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(path.data()));
  const hostsim::VariableCounters before = machine.variables->Counters();
  for (auto _ : state) {
    const UINT64 number = FindBootOptionNumber(&key);
    if (number != last) state.SkipWithError("the option was not found");
    benchmark::DoNotOptimize(number);
  }
  ReportCalls(state, machine, before);
}

// The option to find has no number and equals the last option of BootOrder:
// the look-up takes the whole list.
void BM_FindBootOptionNumber(benchmark::State &state) { FindLastBootOption(state, false); }
BENCHMARK(BM_FindBootOptionNumber)->Arg(25)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same option found by its own number: one Boot#### read.
void BM_FindBootOptionNumberByOwnNumber(benchmark::State &state) { FindLastBootOption(state, true); }
BENCHMARK(BM_FindBootOptionNumberByOwnNumber)->Arg(25)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
