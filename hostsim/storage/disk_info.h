// The Disk Info protocol a storage driver puts on a disk's handle: the kind
// of interface the disk sits on and the identification data it answered.
//
//   Inquiry / Identify(This, Data, Size):
//     This or Size NULL                       EFI_INVALID_PARAMETER
//     the disk has no such data               EFI_NOT_FOUND
//     Data NULL or *Size below the data size  EFI_BUFFER_TOO_SMALL, *Size = the size
//     otherwise the data are copied and *Size set to their size
//   SenseData answers EFI_NOT_FOUND; WhichIde EFI_UNSUPPORTED (not an IDE
//   channel) unless the interface is IDE, then channel 0, device 0.
//
// The data are what the device sent and may have any size: a drive whose
// IDENTIFY answer is short is modelled by giving fewer bytes.
#ifndef AMTBOOT_HOSTSIM_STORAGE_DISK_INFO_H
#define AMTBOOT_HOSTSIM_STORAGE_DISK_INFO_H

#include <cstdint>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"
#include "platform/protocols/disk_info.h"

namespace hostsim {

struct DiskInfoSpec {
  EFI_GUID interface = gEfiDiskInfoAhciInterfaceGuid;
  std::optional<std::vector<uint8_t>> identify;
  std::optional<std::vector<uint8_t>> inquiry;
};

class DiskInfo {
 public:
  explicit DiskInfo(DiskInfoSpec spec);
  DiskInfo(const DiskInfo &) = delete;
  DiskInfo &operator=(const DiskInfo &) = delete;
  EFI_DISK_INFO_PROTOCOL *Protocol() { return &instance_.Protocol; }
  const DiskInfoSpec &Spec() const { return spec_; }

 private:
  struct Instance {
    EFI_DISK_INFO_PROTOCOL Protocol;  // first: the interface pointer is the instance's address
    DiskInfo *Owner;
  };
  static EFI_STATUS EFIAPI Inquiry(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size);
  static EFI_STATUS EFIAPI Identify(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size);
  static EFI_STATUS EFIAPI SenseData(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size, UINT8 *Number);
  static EFI_STATUS EFIAPI WhichIde(EFI_DISK_INFO_PROTOCOL *This, UINT32 *Channel, UINT32 *Device);
  static EFI_STATUS Answer(const std::optional<std::vector<uint8_t>> &data, VOID *out, UINT32 *size);

  DiskInfoSpec spec_;
  Instance instance_{};
};

// A 512-byte ATA IDENTIFY DEVICE block with the serial number (words 10 to
// 19) and model number (words 27 to 46) as a drive sends them: padded with
// blanks, two characters per word, the first in the high byte. Longer texts
// are cut to the field. `atapi` marks an ATAPI device (word 0 bits 15:14).
std::vector<uint8_t> AtaIdentifyData(const std::string &model, const std::string &serial = "", bool atapi = false);

// A 36-byte standard SCSI INQUIRY answer: peripheral device type, the
// removable bit, and vendor (bytes 8 to 15) and product (16 to 31)
// identification padded with blanks.
std::vector<uint8_t> ScsiInquiryData(const std::string &vendor, const std::string &product,
                                     uint8_t peripheral_type = 0, bool removable = false);

// A storage driver's Disk Info on disks that other models make (a plain
// disk, a USB mass-storage device): for each entry, the handle with exactly
// that device path gets a Disk Info answering the entry's data, when the
// component starts or, for a handle made later, when its Device Path is
// installed (a protocol notification). The component keeps the interfaces.
//
// Trace: "protocol" for each Disk Info attached.
class DiskInfoAttachments : public Component {
 public:
  struct Entry {
    std::vector<uint8_t> path;  // with its end node
    DiskInfoSpec spec;
  };
  DiskInfoAttachments(Platform &platform, std::vector<Entry> entries);
  ~DiskInfoAttachments() override;
  void Start() override;

 private:
  static VOID EFIAPI Notify(EFI_EVENT Event, VOID *Context);
  void Scan();

  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<DiskInfo>> attached_;
  std::set<EFI_HANDLE> done_;
  EFI_EVENT event_ = nullptr;
  VOID *registration_ = nullptr;
};

// The platform member "disk_info" (see docs/scenario-format.md).
void ConfigureDiskInfo(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
