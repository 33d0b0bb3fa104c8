// Boot descriptions built from what devices and other drivers hand over:
// ATA IDENTIFY and SCSI INQUIRY data of any size and content, and controller
// names of any length and content from Component Name (2). Whatever the
// bytes, the descriptions are read only inside the driver's own buffers and
// the data the device sent, every description is released, and the platform
// records no defect.
//
// Input: one selector byte (bits 0-1: the Disk Info interface IDE, AHCI,
// SCSI or USB; bit 2: the network card whose driver has Component Name 2,
// else the one with Component Name; bit 3: the removable disk, else the
// fixed one), one length byte L, L bytes of identification data (taken as
// both IDENTIFY and INQUIRY) for the chosen disk's Disk Info, then the rest
// as a UCS-2 controller name (used for the NVMe controller and the chosen
// network controller).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot_manager/enumeration.h"
#include "boot_manager/load_option.h"
#include "devices/boot_descriptions.h"
#include "fuzz/fuzz_host.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/storage/disk_info.h"
#include "hostsim/storage/network.h"
#include "hostsim/storage/nvme.h"
#include "hostsim/text/device_path_text.h"
#include "platform/firmware.h"
#include "platform/protocols/pci_io.h"
#include "support/status.h"
#include "support/wide_string.h"

namespace {

// The devices every input describes: a fixed and a removable disk, an NVMe
// namespace, and two network cards (one named through Component Name 2, one
// through Component Name) with their PXE devices.
struct Devices {
  hostsim::BlockDevice *disks[2];
  hostsim::NvmeController *nvme;
  hostsim::NetworkController *nics[2];
};
Devices gDevices;
constexpr UINTN kBootDevices = 5;  // the disks, the namespace, the PXE devices

nlohmann::json Description() {
  return {{"variables",
           {{{"name", "QV_BootOptions"}, {"guid", "FB3B9ECE-4ABA-4933-B49D-B4D67D892351"}, {"attributes", "NV+BS+RT"},
             {"data", "010000000000"}}}}};
}

void Populate(hostsim::HostPlatform &host) {
  for (bool removable : {false, true}) {
    hostsim::BlockDevice::Config disk;
    disk.device_path =
        hostsim::DevicePathFromText(removable ? "PciRoot(0x0)/Pci(0x17,0x0)/Sata(1,0xFFFF,0)"
                                              : "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0,0xFFFF,0)",
                                    nullptr)
            .value();
    disk.blocks = 16;
    disk.removable = removable;
    gDevices.disks[removable] = &host->Add<hostsim::BlockDevice>(disk);
  }
  hostsim::NvmeController::Config nvme;
  hostsim::NvmeNamespaceSpec ns;
  ns.medium.blocks = 16;
  nvme.namespaces.push_back(ns);
  gDevices.nvme = &host->Add<hostsim::NvmeController>(nvme);
  for (bool name2 : {false, true}) {
    hostsim::NetworkController::Config nic;
    nic.name = name2 ? "nic2" : "nic";
    nic.pci.device = name2 ? 0x1E : 0x1F;
    nic.mac[5] = name2 ? 0x56 : 0x55;
    nic.names.component_name2 = name2;
    nic.names.component_name = !name2;
    gDevices.nics[name2] = &host->Add<hostsim::NetworkController>(nic);
  }
}

// The controllers are connected once: their children are there for every input.
void Prepare(hostsim::HostPlatform &host) {
  EFI_BOOT_SERVICES *bs = host->BootServices();
  for (EFI_HANDLE h : host->Get<hostsim::ProtocolDb>().HandlesWith(gEfiPciIoProtocolGuid))
    Trap(!EFI_ERROR(bs->ConnectController(h, nullptr, nullptr, TRUE)));
}
using Host = fuzz::Host<&Description, &Prepare, &Populate>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t selector = data[0];
  const size_t length = std::min<size_t>(data[1], size - 2);
  std::vector<uint8_t> identification(data + 2, data + 2 + length);
  std::u16string name;
  for (size_t i = 2 + length; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    name.push_back(c);
  }

  Host &host = Host::Get();
  EFI_BOOT_SERVICES *bs = host.Begin().BootServices();
  gDevices.nvme->SetControllerName(name);
  gDevices.nics[(selector & 4) != 0]->SetControllerName(name);

  const EFI_GUID interfaces[4] = {gEfiDiskInfoIdeInterfaceGuid, gEfiDiskInfoAhciInterfaceGuid,
                                  gEfiDiskInfoScsiInterfaceGuid, gEfiDiskInfoUsbInterfaceGuid};
  hostsim::DiskInfoSpec spec;
  spec.interface = interfaces[selector & 3];
  spec.identify = identification;
  spec.inquiry = identification;
  hostsim::DiskInfo info(spec);
  hostsim::BlockDevice &block = *gDevices.disks[(selector & 8) != 0];
  EFI_HANDLE disk_handle = block.Handle();
  Trap(!EFI_ERROR(
      bs->InstallProtocolInterface(&disk_handle, &gEfiDiskInfoProtocolGuid, EFI_NATIVE_INTERFACE, info.Protocol())));

  for (EFI_HANDLE h : {block.Handle(), gDevices.nvme->NamespaceHandle(1)}) {
    CHAR16 *text = DescribeBootDevice(h);
    Trap(text != nullptr);  // the path type always answers
    bs->FreePool(text);
  }
  UINTN count = 0;
  LoadOption *options = EnumerateBootDevices(&count);
  Trap(count == kBootDevices);
  for (UINTN i = 0; i < count; ++i)
    Trap(WideStrLength(options[i].Description) < ENUMERATION_DESCRIPTION_BUFFER_SIZE / 2 ||
         options[i].OptionFlags != 0);  // a load-file description is at most 99 characters
  ReleaseLoadOptionArray(options, count);
  Trap(!EFI_ERROR(bs->UninstallProtocolInterface(block.Handle(), &gEfiDiskInfoProtocolGuid, info.Protocol())));
  host.End();
  return 0;
}
