// RefreshBootOptions over fuzzed BootOrder, BootNext, Boot#### and backup
// variables, on a platform with a plain fixed disk and a GPT disk whose
// partition holds a boot file, with or without the platform's exclusion list
// (which holds a null entry). Whatever the variables: no crash, no leak, no
// platform defect.
//
// Input: a flags byte (bit 0: the exclusion list), then records of
// [kind][number][length][bytes]: kind % 4 is 0 BootOrder, 1 Boot####, 2 the
// backup Boot######## and 3 BootNext; the number is taken modulo 16.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boot_manager/refresh.h"
#include "fuzz/fuzz_host.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/storage/file_system.h"
#include "hostsim/storage/partition_driver.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/core/variables.h"
#include "platform/amt/markers.h"
#include "platform/amt/oem_variables.h"
#include "platform/amt/platform_boot_hook_table.h"
#include "platform/firmware.h"

namespace {

constexpr uint32_t kNvBsRt = 7;

std::u16string Name(const char *format, unsigned number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, number);
  return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

std::vector<uint8_t> PathOf(const std::string &text) { return *hostsim::DevicePathFromText(text, nullptr); }

// The inputs are stored variables an older firmware let through (a Boot####
// that is no load option, an odd BootOrder), put straight into the store; the
// driver's own writes meet the variable checks of a strict firmware.
nlohmann::json Description() { return nlohmann::json::object(); }

// A plain fixed disk and a GPT disk whose partition holds a boot file.
void Populate(hostsim::HostPlatform &host) {
  hostsim::BlockDevice::Config plain;
  plain.device_path = PathOf("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0,0xFFFF,0x0)");
  plain.blocks = 16;
  host->Add<hostsim::BlockDevice>(plain);

  hostsim::GptPartitionSpec partition;
  partition.type = EFI_GUID_INIT(0xC12A7328, 0xF81F, 0x11D2, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B);
  partition.unique = EFI_GUID_INIT(0x1D2C3B4A, 0x5E6F, 0x4A7B, 0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0x01);
  partition.start = 34;
  partition.size = 64;
  hostsim::BlockDevice::Config gpt;
  gpt.device_path = PathOf("PciRoot(0x0)/Pci(0x17,0x0)/Sata(1,0xFFFF,0x0)");
  gpt.blocks = 160;
  gpt.contents = hostsim::MakeGptDisk(512, gpt.blocks, partition.unique, {partition});
  host->Add<hostsim::BlockDevice>(gpt);
  auto tree = std::make_shared<hostsim::FileTree>();
  tree->AddFile("\\EFI\\BOOT\\BOOTX64.EFI", std::vector<uint8_t>(64, 0x4D));
  host->Add<hostsim::FileSystemDriver>().Attach(gpt.device_path, 1, tree);
}

// The platform's exclusion list, with a null entry, and its hook table.
std::u16string gHardDrive = u"Hard Drive";
CHAR16 *gTexts[2] = {nullptr, reinterpret_cast<CHAR16 *>(gHardDrive.data())};
PlatformExclusionList gList{gTexts, 2};
PlatformBootHookTable gTable{};

// The request marker is there for every input; a first refresh connects the
// disks' partitions and file systems, so what an input connects again costs
// no lasting allocation.
void Prepare(hostsim::HostPlatform &host) {
  EFI_HANDLE marker = nullptr;
  host->Get<hostsim::ProtocolDb>().Install(&marker, &gRequestMarkerProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  gTable.ExclusionList = &gList;
  (void)RefreshBootOptions();
  host->Get<hostsim::Variables>().Store() = hostsim::VariableStore();
}
using Host = fuzz::Host<&Description, &Prepare, &Populate>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  Host &host = Host::Get();
  hostsim::Platform &platform = host.Begin();
  EFI_HANDLE table = nullptr;
  if (flags & 1) {
    Trap(platform.Get<hostsim::ProtocolDb>().Install(&table, &gPlatformBootHookTableProtocolGuid,
                                                      EFI_NATIVE_INTERFACE, &gTable) == EFI_SUCCESS);
  }

  hostsim::VariableStore &store = platform.Get<hostsim::Variables>().Store();
  size_t at = 1;
  while (at + 3 <= size) {
    const uint8_t kind = data[at] % 4;
    const unsigned number = data[at + 1] % 16;
    const size_t length = data[at + 2];
    at += 3;
    const size_t take = length < size - at ? length : size - at;
    std::vector<uint8_t> bytes(data + at, data + at + take);
    at += take;
    // No variable has size 0 (writing one deletes it): such a record is skipped.
    if (bytes.empty()) continue;
    switch (kind) {
      case 0: store.Put({u"BootOrder", hostsim::kEfiGlobalVariableGuid, kNvBsRt, bytes}); break;
      case 1: store.Put({Name("Boot%04X", number), hostsim::kEfiGlobalVariableGuid, kNvBsRt, bytes}); break;
      case 2: store.Put({Name("Boot%08X", number), gQvVendorGuid, kNvBsRt, bytes}); break;
      default: store.Put({u"BootNext", hostsim::kEfiGlobalVariableGuid, kNvBsRt, bytes}); break;
    }
  }

  (void)RefreshBootOptions();
  if (table != nullptr) {
    Trap(platform.Get<hostsim::ProtocolDb>().Uninstall(table, &gPlatformBootHookTableProtocolGuid, &gTable) ==
         EFI_SUCCESS);
  }
  store = hostsim::VariableStore();
  host.End();
  return 0;
}
