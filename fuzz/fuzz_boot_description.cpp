// Boot descriptions built from what devices and other drivers hand over:
// ATA IDENTIFY and SCSI INQUIRY data of any size and content, and controller
// names of any length and content from Component Name (2). Whatever the
// bytes, the descriptions are read only inside the driver's own buffers and
// the data the device sent, every description is released, and the platform
// records no defect.
//
// Input: one selector byte (bits 0-1: the Disk Info interface IDE, AHCI,
// SCSI or USB; bit 2: the network driver has Component Name 2, else
// Component Name; bit 3: the disk is removable), one length byte L, L bytes
// of identification data (taken as both IDENTIFY and INQUIRY), then the
// rest as a UCS-2 controller name (used for the NVMe controller and the
// network controller).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot_manager/enumeration.h"
#include "boot_manager/load_option.h"
#include "devices/boot_descriptions.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/storage/disk_info.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/storage/network.h"
#include "hostsim/storage/nvme.h"
#include "hostsim/core/protocol_db.h"
#include "platform/firmware.h"
#include "platform/protocols/pci_io.h"
#include "support/status.h"
#include "support/wide_string.h"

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

  nlohmann::json description = {
      {"variables",
       {{{"name", "QV_BootOptions"}, {"guid", "FB3B9ECE-4ABA-4933-B49D-B4D67D892351"}, {"attributes", "NV+BS+RT"},
         {"data", "010000000000"}}}}};
  hostsim::HostPlatform host(description);
  host->GetTrace().SetEnabled(false);
  hostsim::BlockDevice::Config disk;
  disk.device_path = hostsim::DevicePathFromText("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0,0xFFFF,0)", nullptr).value();
  disk.blocks = 16;
  disk.removable = (selector & 8) != 0;
  auto &block = host->Add<hostsim::BlockDevice>(disk);

  hostsim::NvmeController::Config nvme;
  nvme.controller_name = name;
  hostsim::NvmeNamespaceSpec ns;
  ns.medium.blocks = 16;
  nvme.namespaces.push_back(ns);
  auto &controller = host->Add<hostsim::NvmeController>(nvme);

  hostsim::NetworkController::Config nic;
  nic.controller_name = name;
  nic.names.component_name2 = (selector & 4) != 0;
  nic.names.component_name = (selector & 4) == 0;
  host->Add<hostsim::NetworkController>(nic);

  host.CaptureFirmware();
  EFI_BOOT_SERVICES *bs = host->BootServices();
  for (EFI_HANDLE h : host->Get<hostsim::ProtocolDb>().HandlesWith(gEfiPciIoProtocolGuid))
    bs->ConnectController(h, nullptr, nullptr, TRUE);

  const EFI_GUID interfaces[4] = {gEfiDiskInfoIdeInterfaceGuid, gEfiDiskInfoAhciInterfaceGuid,
                                  gEfiDiskInfoScsiInterfaceGuid, gEfiDiskInfoUsbInterfaceGuid};
  hostsim::DiskInfoSpec spec;
  spec.interface = interfaces[selector & 3];
  spec.identify = identification;
  spec.inquiry = identification;
  hostsim::DiskInfo info(spec);
  EFI_HANDLE disk_handle = block.Handle();
  if (EFI_ERROR(bs->InstallProtocolInterface(&disk_handle, &gEfiDiskInfoProtocolGuid, EFI_NATIVE_INTERFACE,
                                             info.Protocol())))
    __builtin_trap();

  for (EFI_HANDLE h : {block.Handle(), controller.NamespaceHandle(1)}) {
    CHAR16 *text = DescribeBootDevice(h);
    if (text == nullptr) __builtin_trap();  // the path type always answers
    bs->FreePool(text);
  }
  UINTN count = 0;
  LoadOption *options = EnumerateBootDevices(&count);
  if (count != 3) __builtin_trap();  // the disk, the namespace, the PXE device
  for (UINTN i = 0; i < count; ++i)
    if (WideStrLength(options[i].Description) >= ENUMERATION_DESCRIPTION_BUFFER_SIZE / 2 &&
        options[i].OptionFlags == 0)
      __builtin_trap();  // a load-file description is at most 99 characters
  ReleaseLoadOptionArray(options, count);
  bs->UninstallProtocolInterface(block.Handle(), &gEfiDiskInfoProtocolGuid, info.Protocol());
  if (!host.Finish().empty()) __builtin_trap();
  FirmwareCapture(nullptr, nullptr);
  return 0;
}
