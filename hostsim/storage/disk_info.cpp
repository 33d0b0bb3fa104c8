/*
 * Answers the Disk Info protocol from data fixed in a DiskInfoSpec and puts such interfaces on
 * handles that other models make. The static entry points receive just the protocol pointer, cast
 * it to the Instance around it and follow Owner to the spec. DiskInfoAttachments scans at Start
 * and again from Notify, and keeps the DiskInfo objects it creates so that the installed pointers
 * stay valid while it lives. ConfigureDiskInfo fills the specs from a scenario, building
 * identification blocks from plain texts where no raw data are given.
 */
#include "hostsim/storage/disk_info.h"

#include <cstring>

#include "hostsim/storage/block_device.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/driver_model/path_watcher.h"
#include "hostsim/core/protocol_db.h"
#include "platform/device_path.h"

namespace hostsim {

DiskInfo::DiskInfo(DiskInfoSpec spec) : spec_(std::move(spec)) {
  instance_.Protocol.Interface = spec_.interface;
  instance_.Protocol.Inquiry = &Inquiry;
  instance_.Protocol.Identify = &Identify;
  instance_.Protocol.SenseData = &SenseData;
  instance_.Protocol.WhichIde = &WhichIde;
  // Owner points back at this object, so a copied or moved DiskInfo would answer from the wrong
  // one; the class forbids copying for that reason.
  instance_.Owner = this;
}

EFI_STATUS DiskInfo::Answer(const std::optional<std::vector<uint8_t>> &data, VOID *out, UINT32 *size) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  // Absent data differ from empty data: an empty vector gets past this line and can succeed with
  // size 0.
  if (!data) return EFI_NOT_FOUND;
  // For 36 bytes of data, *size 20 becomes 36 and nothing is copied, while *size 96 copies 36
  // bytes and becomes 36. A null buffer takes this way whatever *size holds, so it serves as a
  // size query.
  if (out == nullptr || *size < data->size()) {
    *size = static_cast<UINT32>(data->size());
    return EFI_BUFFER_TOO_SMALL;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!data->empty()) std::memcpy(out, data->data(), data->size());
  *size = static_cast<UINT32>(data->size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskInfo::Inquiry(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Answer(reinterpret_cast<Instance *>(This)->Owner->spec_.inquiry, Data, Size);
}

EFI_STATUS EFIAPI DiskInfo::Identify(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Answer(reinterpret_cast<Instance *>(This)->Owner->spec_.identify, Data, Size);
}

EFI_STATUS EFIAPI DiskInfo::SenseData(EFI_DISK_INFO_PROTOCOL *This, VOID *, UINT32 *Size, UINT8 *Number) {
  // The arguments are checked before the fixed answer, so a bad call is told apart from missing
  // data; Size and Number are left unwritten.
  if (This == nullptr || Size == nullptr || Number == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DiskInfo::WhichIde(EFI_DISK_INFO_PROTOCOL *This, UINT32 *Channel, UINT32 *Device) {
  if (This == nullptr || Channel == nullptr || Device == nullptr) return EFI_INVALID_PARAMETER;
  const DiskInfo *owner = reinterpret_cast<Instance *>(This)->Owner;
  // The outputs are written only after this test, so a caller refused here finds its variables
  // unchanged.
  if (std::memcmp(&owner->spec_.interface, &gEfiDiskInfoIdeInterfaceGuid, sizeof(EFI_GUID)) != 0)
    return EFI_UNSUPPORTED;
  *Channel = 0;
  *Device = 0;
  return EFI_SUCCESS;
}

namespace {

// An ATA string field: blank-padded, two characters per little-endian word
// with the first character in the high byte.
void PutAtaString(std::vector<uint8_t> &block, size_t offset, size_t length, const std::string &text) {
  // `length` must be even, or the last step would write past the field. "ABC" in a field of 4
  // becomes "ABC " and is stored as B, A, blank, C.
  std::string field = text.substr(0, length);
  field.resize(length, ' ');
  for (size_t k = 0; k < length; k += 2) {
    block[offset + k + 1] = static_cast<uint8_t>(field[k]);
    block[offset + k] = static_cast<uint8_t>(field[k + 1]);
  }
}

void PutPadded(std::vector<uint8_t> &block, size_t offset, size_t length, const std::string &text) {
  // Bytes keep their order here, unlike in PutAtaString; text beyond `length` is dropped.
  for (size_t i = 0; i < length; ++i) block[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

}  // namespace

std::vector<uint8_t> AtaIdentifyData(const std::string &model, const std::string &serial, bool atapi) {
  std::vector<uint8_t> block(512, 0);
  // Byte 1 is the high byte of word 0, which thus reads 0x8500: bits 15:14 are 10b and bits 12:8
  // are 5.
  if (atapi) block[1] = 0x85;  // ATAPI device, removable, CD-ROM command set follows in bits 12:8
  // Offsets are in bytes, twice the word number: word 10 is at 20 and word 27 at 54.
  PutAtaString(block, 20, 20, serial);
  PutAtaString(block, 54, 40, model);
  return block;
}

std::vector<uint8_t> ScsiInquiryData(const std::string &vendor, const std::string &product, uint8_t peripheral_type,
                                     bool removable) {
  std::vector<uint8_t> block(36, 0);
  // The device type has five bits; the mask keeps a larger value out of the three bits above.
  block[0] = peripheral_type & 0x1F;
  block[1] = removable ? 0x80 : 0x00;
  block[2] = 0x05;  // SPC-3
  block[3] = 0x02;  // response data format
  // The additional length counts the bytes after this one: 31 of the 36.
  block[4] = 36 - 5;
  PutPadded(block, 8, 8, vendor);
  PutPadded(block, 16, 16, product);
  PutPadded(block, 32, 4, "1.00");
  return block;
}

DiskInfoAttachments::DiskInfoAttachments(Platform &platform, std::vector<Entry> entries)
    : Component(platform), entries_(std::move(entries)) {}

DiskInfoAttachments::~DiskInfoAttachments() = default;

void DiskInfoAttachments::Start() {
  // The first scan serves handles that exist already; Notify covers the later ones.
  if (WatchDevicePaths(platform_, &Notify, this, &event_, &registration_, "disk info")) Scan();
}

VOID EFIAPI DiskInfoAttachments::Notify(EFI_EVENT, VOID *Context) {
  static_cast<DiskInfoAttachments *>(Context)->Scan();
}

void DiskInfoAttachments::Scan() {
  AttachByDevicePath(
      platform_, registration_, done_, entries_, &gEfiDiskInfoProtocolGuid,
      [this](Entry &entry) -> VOID * {
        // The spec is copied, so the entry stays intact. Growing attached_ moves the unique_ptrs
        // but not the DiskInfo objects whose addresses were handed out.
        attached_.push_back(std::make_unique<DiskInfo>(entry.spec));
        return attached_.back()->Protocol();
      },
      {"disk info", "disk info"});
}

void ConfigureDiskInfo(const Node &n, Platform *p, const BuildContext &) {
  std::vector<DiskInfoAttachments::Entry> entries;
  for (const Node &e : n.Items()) {
    e.OnlyKeys({"path", "interface", "model", "serial", "vendor", "product", "identify", "inquiry"});
    DiskInfoAttachments::Entry entry;
    entry.path = e.At("path").DevicePath();
    const std::string interface = e.At("interface").String();
    if (interface == "ide") entry.spec.interface = gEfiDiskInfoIdeInterfaceGuid;
    else if (interface == "ahci") entry.spec.interface = gEfiDiskInfoAhciInterfaceGuid;
    else if (interface == "scsi") entry.spec.interface = gEfiDiskInfoScsiInterfaceGuid;
    else if (interface == "usb") entry.spec.interface = gEfiDiskInfoUsbInterfaceGuid;
    else if (interface == "nvme") entry.spec.interface = gEfiDiskInfoNvmeInterfaceGuid;
    else e.At("interface").Fail("interface is ide, ahci, scsi, usb or nvme");
    // Raw data win over the texts. A serial takes effect only beside a model, while a vendor or a
    // product alone is enough for an inquiry answer. With none of these the data stay absent and
    // the call answers EFI_NOT_FOUND.
    if (auto d = e.Get("identify")) entry.spec.identify = d->Data();
    else if (e.Has("model")) entry.spec.identify = AtaIdentifyData(e.String("model", ""), e.String("serial", ""));
    if (auto d = e.Get("inquiry")) entry.spec.inquiry = d->Data();
    else if (e.Has("vendor") || e.Has("product"))
      entry.spec.inquiry = ScsiInquiryData(e.String("vendor", ""), e.String("product", ""));
    entries.push_back(std::move(entry));
  }
  // With a null platform the entries have been checked and are then discarded.
  if (p) p->Add<DiskInfoAttachments>(std::move(entries));
}

}  // namespace hostsim
