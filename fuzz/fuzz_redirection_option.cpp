// SelectRedirectionOption and PathIsPrefixOf over boot options read from
// fuzzed Boot#### variables, on a host platform with the ME's redirection
// device (a type 2 platform: PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)) and other
// file systems present. Whatever the options: no crash, no leak, no defect;
// a chosen option is a USB option whose description begins with
// "Intel USBr"; no option before it matches on its own, and it matches
// alone; the legacy form only ever chooses a BBS option.
//
// Input: records of [length][bytes], each the data of the next Boot####
// (Boot0000 upwards, at most 8); the options are the ones that read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "amt_boot/asf_record.h"
#include "amt_boot/redirection_option.h"
#include "boot_manager/boot_permission.h"
#include "boot_manager/boot_target.h"
#include "boot_manager/load_option.h"
#include "fuzz/fuzz_host.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/core/variables.h"
#include "support/device_path_lib.h"
#include "support/wide_string.h"

namespace {

using fuzz::BootName;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNvBsRt = 7;
constexpr size_t kMaxOptions = 8;

// The inputs are stored variables an older firmware let through (a Boot####
// that is no load option, an odd BootOrder), put straight into the store; the
// driver's own writes meet the variable checks of a strict firmware.
nlohmann::json Description() {
  return nlohmann::json::parse(R"json({
    "pci": [{"device": "0x1F", "function": 0, "vendor_id": "0x8086", "device_id": "0x9D4E", "class_code": "0x060100"}],
    "amt": {"policy": {"answers": {"2": true}}, "asf_boot_options": {"special_command": 0}},
    "devices": [
      {"kind": "file_system", "path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)"},
      {"kind": "file_system", "path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)/HD(1,MBR,0x12345678,0x800,0x1000)"},
      {"kind": "file_system", "path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)"},
      {"kind": "file_system", "path": "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)"}
    ]})json");
}

// The ASF record is loaded once; every input reads its options with it.
void Prepare(hostsim::HostPlatform &) { AmtRefresh(); }
using Host = fuzz::Host<&Description, &Prepare>;

bool HasPrefixDescription(const LoadOption &option) {
  return WideStrCompareBounded(option.Description, u"Intel USBr", 10) == 0 && option.Description != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Host &host = Host::Get();
  host.Begin(fuzz::Driver::AsLeft);
  hostsim::VariableStore &store = host.P().Get<hostsim::Variables>().Store();
  for (unsigned n = 0; n < kMaxOptions; ++n) store.Erase(BootName(n), hostsim::kEfiGlobalVariableGuid);
  unsigned count = 0;
  for (size_t at = 0; at < size && count < kMaxOptions; ++count) {
    const size_t length = data[at++];
    Bytes bytes(data + at, data + at + std::min(length, size - at));
    at += bytes.size();
    // Empty data is no variable at all.
    if (!bytes.empty()) store.Put({BootName(count), hostsim::kEfiGlobalVariableGuid, kNvBsRt, bytes});
  }
  std::vector<LoadOption> options;
  for (unsigned n = 0; n < count; ++n) {
    LoadOption option = {};
    if (!EFI_ERROR(ReadBootOptionByNumber(static_cast<UINT16>(n), &option))) options.push_back(option);
  }
  for (BOOLEAN uefi : {TRUE, FALSE}) {
    const UINTN chosen = SelectRedirectionOption(options.data(), options.size(), uefi);
    if (chosen == REDIRECTION_OPTION_NONE) {
      for (const LoadOption &o : options) Trap(SelectRedirectionOption(&o, 1, uefi) == REDIRECTION_OPTION_NONE);
      continue;
    }
    Trap(chosen < options.size());
    const LoadOption &option = options[chosen];
    Trap(IsUsbOption(&option) && HasPrefixDescription(option));
    if (!uefi) Trap(IsBbsOption(&option));
    Trap(SelectRedirectionOption(&option, 1, uefi) == 0);
    for (UINTN j = 0; j < chosen; ++j) Trap(SelectRedirectionOption(&options[j], 1, uefi) == REDIRECTION_OPTION_NONE);
  }
  // The prefix relation over the options' paths: both ways only for equal
  // paths, and every path begins with itself.
  for (const LoadOption &a : options) {
    Trap(PathIsPrefixOf(a.FilePath, a.FilePath) == TRUE);
    for (const LoadOption &b : options) {
      if (PathIsPrefixOf(a.FilePath, b.FilePath) && PathIsPrefixOf(b.FilePath, a.FilePath))
        Trap(DevicePathsEqual(a.FilePath, b.FilePath) == TRUE);
    }
  }
  for (LoadOption &o : options) ReleaseLoadOption(&o);
  for (unsigned n = 0; n < kMaxOptions; ++n) store.Erase(BootName(n), hostsim::kEfiGlobalVariableGuid);
  host.End();
  return 0;
}
