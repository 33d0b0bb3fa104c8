// The legacy refresh (candidates, reconciliation, additions) over fuzzed
// BBS tables and Boot#### variables, on a host platform with a CSM, a root
// bridge, a USB and an NVMe controller. Whatever the table and the stored
// options: no crash, no leak, no defect; every Boot#### left in the store
// is a readable load option (nothing stored is corrupted), and BootOrder
// lists no number twice that it did not list twice before.
//
// Input: one byte with the table's count (0 to 31), that many 69-byte
// BBS_TABLE entries (missing bytes are zero), then records of
// [length][bytes], each the data of the next Boot#### (Boot0000 upwards, at
// most 8), all of them in BootOrder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot_manager/load_option.h"
#include "fuzz/fuzz_host.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/variables.h"
#include "hostsim/pi/legacy_bios.h"
#include "legacy/legacy_options.h"
#include "legacy/legacy_refresh.h"
#include "services/connect.h"
#include "support/status.h"

namespace {

using fuzz::BootName;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNvBsRt = 7;
constexpr unsigned kMaxOptions = 8;
constexpr unsigned kNumbers = 16;  // the refresh adds candidates after the stored ones

// The inputs are stored variables an older firmware let through (a Boot####
// that is no load option, an odd BootOrder), put straight into the store; the
// driver's own writes meet the variable checks of a strict firmware.
nlohmann::json Description() {
  return nlohmann::json::parse(R"json({
    "pci_root_bridges": [0],
    "legacy_bios": {"legacy_boot": {"return": "EFI_DEVICE_ERROR"}},
    "devices": [
      {"kind": "usb_controller", "name": "xhci", "pci_device": "0x14"},
      {"kind": "nvme_controller", "name": "nvme", "pci_device": "0x1D"}
    ]})json");
}
void Prepare(hostsim::HostPlatform &) { IgnoreStatus(ConnectAllControllers()); }
using Host = fuzz::Host<&Description, &Prepare>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Host &host = Host::Get();
  hostsim::VariableStore &store = host.P().Get<hostsim::Variables>().Store();
  const unsigned count = data[0] % 32;
  size_t at = 1;
  std::vector<BBS_TABLE> &table = host.P().Get<hostsim::LegacyBiosModel>().Table();
  table.assign(count, BBS_TABLE{});
  for (unsigned i = 0; i < count; ++i) {
    const size_t take = std::min(sizeof(BBS_TABLE), size - at);
    std::memcpy(&table[i], data + at, take);
    at += take;
  }

  for (unsigned n = 0; n < kNumbers; ++n) store.Erase(BootName(n), hostsim::kEfiGlobalVariableGuid);
  Bytes order;
  for (unsigned n = 0; at < size && n < kMaxOptions; ++n) {
    const size_t length = data[at++];
    Bytes bytes(data + at, data + at + std::min(length, size - at));
    at += bytes.size();
    if (!bytes.empty()) store.Put({BootName(n), hostsim::kEfiGlobalVariableGuid, kNvBsRt, bytes});
    order.push_back(static_cast<uint8_t>(n));
    order.push_back(0);
  }
  // A variable is never empty: writing 0 bytes deletes it.
  if (order.empty()) {
    store.Erase(u"BootOrder", hostsim::kEfiGlobalVariableGuid);
  } else {
    store.Put({u"BootOrder", hostsim::kEfiGlobalVariableGuid, kNvBsRt, order});
  }
  host.Begin(fuzz::Driver::AsLeft);

  Trap(RefreshLegacyBootOptions() == EFI_SUCCESS);

  for (unsigned n = 0; n < kNumbers; ++n) {
    const hostsim::VariableRecord *r = store.Find(BootName(n), hostsim::kEfiGlobalVariableGuid);
    if (r == nullptr) continue;
    // What the driver wrote (an option it did not write is the input's).
    LoadOption option = {};
    if (!EFI_ERROR(ReadBootOptionByNumber(static_cast<UINT16>(n), &option))) {
      Trap(IsValidLoadOptionData(r->data.data(), r->data.size()));
      ReleaseLoadOption(&option);
    }
  }
  if (const hostsim::VariableRecord *after = store.Find(u"BootOrder", hostsim::kEfiGlobalVariableGuid)) {
    std::vector<uint16_t> numbers;
    for (size_t i = 0; i + 1 < after->data.size(); i += 2) numbers.push_back(after->data[i] | after->data[i + 1] << 8);
    std::sort(numbers.begin(), numbers.end());
    Trap(std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end());
  }
  host.End();
  return 0;
}
