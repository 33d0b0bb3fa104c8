#include "devices/boot_descriptions.h"

#include "platform/amt/device_description.h"
#include "platform/amt/oem_variables.h"
#include "platform/device_path.h"
#include "platform/firmware.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/component_name.h"
#include "platform/protocols/component_name2.h"
#include "platform/protocols/disk_info.h"
#include "platform/protocols/pci_io.h"
#include "platform/protocols/usb_io.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/format.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/wide_string.h"

namespace {

BOOLEAN GuidEquals(const EFI_GUID &A, const EFI_GUID &B) { return MemCompare(&A, &B, sizeof(EFI_GUID)) == 0; }

// The length of Text, counting at most Limit characters.
UINTN BoundedLength(const CHAR16 *Text, UINTN Limit) {
  // A null Text has length 0, so DescribeUsbDevice can pass on a string pointer without testing it
  // first.
  if (Text == nullptr) return 0;
  UINTN length = 0;
  while (length < Limit && Text[length] != 0) ++length;
  return length;
}

// A new NUL-terminated pool copy of the first Length characters of Text.
CHAR16 *CopyText(const CHAR16 *Text, UINTN Length) {
  // One character more than Length is allocated for the terminator. A Length of 0 gives an empty
  // string, not null, and callers that test for null take that as an answer.
  CHAR16 *copy = static_cast<CHAR16 *>(PoolAlloc((Length + 1) * sizeof(CHAR16)));
  if (copy == nullptr) return nullptr;
  if (Length != 0) MemCopy(copy, Text, Length * sizeof(CHAR16));
  copy[Length] = 0;
  return copy;
}

CHAR16 *CopyWholeText(const CHAR16 *Text) { return CopyText(Text, WideStrLength(Text)); }

// The handle carrying Protocol nearest the end of Handle's device path.
[[nodiscard]] EFI_STATUS HandleAlongPath(EFI_HANDLE Handle, const EFI_GUID &Protocol, EFI_HANDLE *Found) {
  EFI_DEVICE_PATH_PROTOCOL *path = HandleDevicePath(Handle);
  if (path == nullptr || DevicePathSize(path) == 0) return EFI_NOT_FOUND;
  EFI_STATUS status = HandleAlong(path, Protocol, Found);
  if (!EFI_ERROR(status) && *Found == nullptr) return EFI_NOT_FOUND;
  return status;
}

// A byte of a block the device filled: bytes past what it reported count as
// NUL.
UINT8 ByteAt(const UINT8 *Data, UINTN Filled, UINTN Index) { return Index < Filled ? Data[Index] : 0; }

CHAR16 *DescribeAtaModel(EFI_DISK_INFO_PROTOCOL *DiskInfo) {
  UINT8 identify[BOOT_DESCRIPTION_IDENTIFY_SIZE];
  MemZero(identify, sizeof identify);
  UINT32 size = sizeof identify;
  if (DiskInfo->Identify == nullptr || EFI_ERROR(DiskInfo->Identify(DiskInfo, identify, &size))) return nullptr;
  // The size the driver reports is capped at the buffer's, so ByteAt stays inside identify even
  // when the driver reports more than it was offered.
  const UINTN filled = size < sizeof identify ? size : sizeof identify;
  CHAR16 text[ATA_IDENTIFY_MODEL_NUMBER_LENGTH + 1];
  UINTN length = 0;
  for (UINTN k = 0; k < ATA_IDENTIFY_MODEL_NUMBER_LENGTH; ++k) {
    // Two characters per word, the first in the word's high byte.
    const UINTN word = ATA_IDENTIFY_MODEL_NUMBER_OFFSET + (k & ~(UINTN)1);
    // ATA strings hold their characters swapped within each 16-bit word. For k = 0, 1, 2, 3 the
    // bytes read are at offset +1, +0, +3 and +2, which puts the text back in reading order.
    const UINT8 byte = ByteAt(identify, filled, (k & 1) == 0 ? word + 1 : word);
    if (byte == 0) break;
    text[length++] = (CHAR16)(INT16)(INT8)byte;
  }
  text[length] = 0;
  // The model field is padded with spaces; after this at most one trailing space is left.
  CollapseSpaces(text);
  return CopyWholeText(text);
}

CHAR16 *DescribeScsiIdentification(EFI_DISK_INFO_PROTOCOL *DiskInfo) {
  UINT8 inquiry[BOOT_DESCRIPTION_INQUIRY_SIZE];
  MemZero(inquiry, sizeof inquiry);
  UINT32 size = sizeof inquiry;
  if (DiskInfo->Inquiry == nullptr || EFI_ERROR(DiskInfo->Inquiry(DiskInfo, inquiry, &size))) return nullptr;
  const UINTN filled = size < sizeof inquiry ? size : sizeof inquiry;
  // Vendor at characters 0..7, a space, product at 9..24, a terminator; the
  // fields end early at a NUL byte and the rest of their places stay zero.
  CHAR16 text[SCSI_INQUIRY_VENDOR_LENGTH + 1 + SCSI_INQUIRY_PRODUCT_LENGTH + 1];
  MemZero(text, sizeof text);
  for (UINTN i = 0; i < SCSI_INQUIRY_VENDOR_LENGTH; ++i) {
    const UINT8 byte = ByteAt(inquiry, filled, SCSI_INQUIRY_VENDOR_OFFSET + i);
    if (byte == 0) break;
    text[i] = byte;
  }
  text[SCSI_INQUIRY_VENDOR_LENGTH] = u' ';
  for (UINTN i = 0; i < SCSI_INQUIRY_PRODUCT_LENGTH; ++i) {
    const UINT8 byte = ByteAt(inquiry, filled, SCSI_INQUIRY_PRODUCT_OFFSET + i);
    if (byte == 0) break;
    text[SCSI_INQUIRY_VENDOR_LENGTH + 1 + i] = byte;
  }
  // Collapsing and copying both stop at the first NUL. A vendor field padded with spaces, "ABC
  // ", followed by the product "DISK" gives "ABC DISK"; a vendor field that ends in a NUL after
  // "ABC" gives just "ABC", and the product is not reached.
  CollapseSpaces(text);
  return CopyWholeText(text);
}

// Takes trailing spaces off the Length characters at Text; the first
// character stays whatever it is.
UINTN TrimTrailingSpaces(const CHAR16 *Text, UINTN Length) {
  while (Length > 1 && Text[Length - 1] == u' ') --Length;
  // A text of nothing but spaces comes back as length 1, and a length of 0 comes back unchanged.
  return Length;
}

// Asks a Component Name (2) protocol for the name of Child under Controller
// in the protocol's own languages; a copy of the answer, or null.
template <class NameProtocol>
CHAR16 *AskControllerName(NameProtocol *Names, EFI_HANDLE Controller, EFI_HANDLE Child) {
  // A template, because the two protocols are different types that share the member names used
  // here. Both null tests let callers pass on whatever HandleProtocol left in their pointer.
  if (Names == nullptr || Names->GetControllerName == nullptr) return nullptr;
  CHAR16 *name = nullptr;
  if (EFI_ERROR(Names->GetControllerName(Names, Controller, Child, Names->SupportedLanguages, &name)) ||
      name == nullptr) {
    return nullptr;
  }
  // The name belongs to the driver; the caller gets its own copy.
  return CopyWholeText(name);
}

// The first node after Node that is not a Logical Unit node.
const EFI_DEVICE_PATH_PROTOCOL *PastLogicalUnits(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Lets PathTypeText treat a device node as the last one even when logical unit nodes stand
  // between it and the end of the path.
  const EFI_DEVICE_PATH_PROTOCOL *next = NextDevicePathNode(Node);
  while (DevicePathType(next) == MESSAGING_DEVICE_PATH && DevicePathSubType(next) == MSG_DEVICE_LOGICAL_UNIT_DP) {
    next = NextDevicePathNode(next);
  }
  return next;
}

// TRUE (with *Removable) when the handle's Block I/O has a media record.
BOOLEAN MediaIsRemovable(EFI_HANDLE Handle, BOOLEAN *Removable) {
  auto *block_io = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Handle, gEfiBlockIoProtocolGuid);
  if (block_io == nullptr || block_io->Media == nullptr) return FALSE;
  *Removable = block_io->Media->RemovableMedia;
  return TRUE;
}

// Walks the path from its start, and the first node that settles the question decides. The texts
// returned are constants, so they must be copied before they are handed out as pool memory.
const CHAR16 *PathTypeText(EFI_HANDLE Handle) {
  const EFI_DEVICE_PATH_PROTOCOL *node = HandleDevicePath(Handle);
  if (node == nullptr || DevicePathSize(node) == 0) return u"Misc Device";
  BOOLEAN removable = FALSE;
  for (;;) {
    if (IsDevicePathEndType(node)) return u"Misc Device";
    const UINT8 type = DevicePathType(node);
    const UINT8 subtype = DevicePathSubType(node);
    if (type == HARDWARE_DEVICE_PATH && subtype == HW_CONTROLLER_DP) {
      if (!MediaIsRemovable(Handle, &removable)) return u"Misc Device";
      return removable ? u"Removable Disk" : u"Hard Drive";
    }
    // The length is tested first because a shorter node would not contain the whole structure that
    // HID is read from.
    if (type == ACPI_DEVICE_PATH && DevicePathNodeLength(node) >= sizeof(ACPI_HID_DEVICE_PATH)) {
      const UINT32 hid = ReadUnaligned32(&reinterpret_cast<const ACPI_HID_DEVICE_PATH *>(node)->HID);
      // The upper half of a compressed EISA identifier is the product number and the lower half
      // the vendor, so the vendor is masked out before comparing.
      if ((hid & 0xFFFF0000u) == ((UINT32)PNP_ID_FLOPPY_CONTROLLER << 16)) return u"Floppy";
    }
    // Only the last device node counts. In a path of USB, USB, end, the first USB node is passed
    // over because another device follows it, and the second decides. A partition's path, SATA,
    // hard drive, end, has no messaging node in last place and ends as "Misc Device".
    if (type == MESSAGING_DEVICE_PATH && IsDevicePathEndType(PastLogicalUnits(node))) {
      switch (subtype) {
        case MSG_ATAPI_DP:
        case MSG_SATA_DP:
          if (!MediaIsRemovable(Handle, &removable)) return u"Misc Device";
          return removable ? u"DVD/CDROM" : u"Hard Drive";
        case MSG_SCSI_DP:
          return u"SCSI Device";
        case MSG_USB_DP:
          return u"USB Device";
        case MSG_IPv4_DP:
          return u"IPV4 Network";
        case MSG_IPv6_DP:
          return u"IPV6 Network";
        case MSG_URI_DP:
          return u"Http";
        default:
          return u"Misc Device";
      }
    }
    node = NextDevicePathNode(node);
  }
}

}  // namespace

// Works in place: out never gets ahead of in, so no character is overwritten before it is read.
// Leading spaces go and each run shrinks to one space, but a single trailing space can stay: "  AB
// CD  " becomes "AB CD ".
VOID CollapseSpaces(CHAR16 *Text) {
  if (Text == nullptr) return;
  UINTN out = 0;
  for (UINTN in = 0; in < WIDE_STRING_MAX_LENGTH && Text[in] != 0; ++in) {
    const CHAR16 c = Text[in];
    if (c != u' ' || (out != 0 && Text[out - 1] != u' ')) Text[out++] = c;
  }
  Text[out] = 0;
}

CHAR16 *DescribeUsbDevice(EFI_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  EFI_HANDLE usb_handle = nullptr;
  if (EFI_ERROR(HandleAlongPath(Handle, gEfiUsbIoProtocolGuid, &usb_handle))) return nullptr;
  auto *usb = ProtocolOn<EFI_USB_IO_PROTOCOL>(usb_handle, gEfiUsbIoProtocolGuid);
  if (usb == nullptr) return nullptr;
  EFI_USB_DEVICE_DESCRIPTOR device;
  MemZero(&device, sizeof device);
  if (EFI_ERROR(usb->UsbGetDeviceDescriptor(usb, &device))) return nullptr;

  const UINT8 indexes[3] = {device.StrManufacturer, device.StrProduct, device.StrSerialNumber};
  PoolPtr<CHAR16> strings[3];
  UINTN lengths[3] = {0, 0, 0};
  BOOLEAN any = FALSE;
  for (UINTN i = 0; i < 3; ++i) {
    CHAR16 *text = nullptr;
    if (EFI_ERROR(usb->UsbGetStringDescriptor(usb, BOOT_DESCRIPTION_USB_LANGUAGE, indexes[i], &text))) continue;
    strings[i].Reset(text);
    lengths[i] = BoundedLength(text, USB_STRING_MAX_LENGTH);
    any = TRUE;
  }
  if (!any) return nullptr;

  const UINTN total = lengths[0] + 1 + lengths[1] + 1 + lengths[2];
  CHAR16 *description = static_cast<CHAR16 *>(PoolAlloc((total + 1) * sizeof(CHAR16)));
  if (description == nullptr) return nullptr;
  UINTN at = 0;
  for (UINTN i = 0; i < 3; ++i) {
    if (i != 0) description[at++] = u' ';
    if (lengths[i] != 0) MemCopy(description + at, strings[i].Get(), lengths[i] * sizeof(CHAR16));
    at += lengths[i];
  }
  description[at] = 0;
  CollapseSpaces(description);
  return description;
}

CHAR16 *DescribeDiskInfoDevice(EFI_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  auto *disk_info = ProtocolOn<EFI_DISK_INFO_PROTOCOL>(Handle, gEfiDiskInfoProtocolGuid);
  if (disk_info == nullptr) return nullptr;
  if (GuidEquals(disk_info->Interface, gEfiDiskInfoIdeInterfaceGuid) ||
      GuidEquals(disk_info->Interface, gEfiDiskInfoAhciInterfaceGuid)) {
    return DescribeAtaModel(disk_info);
  }
  if (GuidEquals(disk_info->Interface, gEfiDiskInfoScsiInterfaceGuid)) return DescribeScsiIdentification(disk_info);
  return nullptr;
}

CHAR16 *DescribeNvmeDevice(EFI_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  PoolPtr<CHAR16> name(FindNvmeControllerName(Handle));
  if (!name) return nullptr;
  const UINTN length = WideStrLength(name.Get());
  // The name is split at its first dash, and a name without one is not described here. With 64
  // characters and the dash at index 20, the model part starts at index 21 and has 64 - 20 - 1 =
  // 43 characters before the cap is applied.
  UINTN dash = 0;
  while (dash < length && name[dash] != u'-') ++dash;
  if (dash == length) return nullptr;

  const CHAR16 *after = name.Get() + dash + 1;
  UINTN model_length = length - dash - 1;
  if (model_length > NVME_DESCRIPTION_MODEL_LENGTH) model_length = NVME_DESCRIPTION_MODEL_LENGTH;
  model_length = TrimTrailingSpaces(after, model_length);
  // The prefix is measured from the start of the whole name by length alone; the position of the
  // dash plays no part in it.
  UINTN prefix_length = length < NVME_DESCRIPTION_PREFIX_LENGTH ? length : NVME_DESCRIPTION_PREFIX_LENGTH;
  prefix_length = TrimTrailingSpaces(name.Get(), prefix_length);

  CHAR16 model[NVME_DESCRIPTION_MODEL_LENGTH + 1];
  CHAR16 prefix[NVME_DESCRIPTION_PREFIX_LENGTH + 1];
  MemCopy(model, after, model_length * sizeof(CHAR16));
  model[model_length] = 0;
  MemCopy(prefix, name.Get(), prefix_length * sizeof(CHAR16));
  prefix[prefix_length] = 0;

  // Room for the longest model, the dash, the longest prefix and the terminator, so WideFormat has
  // nothing to cut off.
  const UINTN size = (NVME_DESCRIPTION_MODEL_LENGTH + 1 + NVME_DESCRIPTION_PREFIX_LENGTH + 1) * sizeof(CHAR16);
  CHAR16 *description = static_cast<CHAR16 *>(PoolAlloc(size));
  if (description == nullptr) return nullptr;
  WideFormat(description, size, u"%s%s%s", model, u"-", prefix);
  return description;
}

CHAR16 *DescribeByDescriptionProtocol(EFI_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  CHAR16 *text = ProtocolOn<CHAR16>(Handle, gDeviceDescriptionProtocolGuid);
  return text != nullptr ? CopyWholeText(text) : nullptr;
}

// PathTypeText has a text for every outcome, so null from here means that the copy could not be
// allocated.
CHAR16 *DescribeByDevicePathType(EFI_HANDLE Handle) { return CopyWholeText(PathTypeText(Handle)); }

CHAR16 *DescribeBootDevice(EFI_HANDLE Handle) {
  // The table is read only while compiling, so the driver keeps no table of
  // pointers in its data.
  constexpr BootDescriptionHandler kFirst = BootDescriptionHandlers[0];
  constexpr BootDescriptionHandler kSecond = BootDescriptionHandlers[1];
  constexpr BootDescriptionHandler kThird = BootDescriptionHandlers[2];
  constexpr BootDescriptionHandler kFourth = BootDescriptionHandlers[3];
  constexpr BootDescriptionHandler kFifth = BootDescriptionHandlers[4];
  // The calls below are written out one by one, so a change in the table's length stops the build
  // until this chain is adapted.
  static_assert(BOOT_DESCRIPTION_HANDLER_COUNT == 5, "every handler is asked");
  // The table's order is the priority. An empty string is not null and so ends the search just as
  // a full description does.
  CHAR16 *description = kFirst(Handle);
  if (description == nullptr) description = kSecond(Handle);
  if (description == nullptr) description = kThird(Handle);
  if (description == nullptr) description = kFourth(Handle);
  if (description == nullptr) description = kFifth(Handle);
  return description;
}

CHAR16 *FindNvmeControllerName(EFI_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  auto *disk_info = ProtocolOn<EFI_DISK_INFO_PROTOCOL>(Handle, gEfiDiskInfoProtocolGuid);
  if (disk_info == nullptr || !GuidEquals(disk_info->Interface, gEfiDiskInfoNvmeInterfaceGuid)) return nullptr;
  EFI_HANDLE pci = nullptr;
  if (EFI_ERROR(HandleAlongPath(Handle, gEfiPciIoProtocolGuid, &pci))) return nullptr;

  EFI_HANDLE driver = nullptr;
  if (EFI_ERROR(ForEachOpenOf(pci, [&](const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &Entry) {
        if ((Entry.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) == 0 || Entry.ControllerHandle != pci) return FALSE;
        driver = Entry.AgentHandle;
        return TRUE;
      }))) {
    return nullptr;
  }
  if (driver == nullptr) return nullptr;

  EFI_COMPONENT_NAME2_PROTOCOL *names = nullptr;
  if (EFI_ERROR(ProtocolOn(driver, gEfiComponentName2ProtocolGuid, &names))) return nullptr;
  return AskControllerName(names, pci, Handle);
}

CHAR16 *FindControllerName(EFI_HANDLE Handle) {
  if (Handle == nullptr || HandleDevicePath(Handle) == nullptr) return nullptr;
  // The PCI controller along the device's path is the same for every
  // record, so it is looked up once.
  EFI_HANDLE pci_along_path = nullptr;
  if (EFI_ERROR(HandleAlongPath(Handle, gEfiPciIoProtocolGuid, &pci_along_path))) pci_along_path = nullptr;

  EFI_HANDLE parent = nullptr;
  EFI_HANDLE pci = nullptr;
  EFI_HANDLE driver = nullptr;
  HandleBuffer handles;
  if (EFI_ERROR(handles.Locate(AllHandles, nullptr))) return nullptr;
  for (UINTN h = 0; h < handles.Count(); ++h) {
    IgnoreStatus(ForEachOpenOf(handles[h], [&](const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &Entry) {
      if ((Entry.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 && Entry.ControllerHandle == Handle) {
        parent = handles[h];
      }
      if ((Entry.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && pci_along_path != nullptr &&
          Entry.ControllerHandle == pci_along_path) {
        pci = pci_along_path;
        driver = Entry.AgentHandle;
      }
      return FALSE;
    }));
  }
  if (parent == nullptr || pci == nullptr || driver == nullptr) return nullptr;

  auto *names2 = ProtocolOn<EFI_COMPONENT_NAME2_PROTOCOL>(driver, gEfiComponentName2ProtocolGuid);
  if (names2 != nullptr) return AskControllerName(names2, pci, parent);
  auto *names = ProtocolOn<EFI_COMPONENT_NAME_PROTOCOL>(driver, gEfiComponentNameProtocolGuid);
  if (names != nullptr) return AskControllerName(names, pci, parent);
  return nullptr;
}

BOOLEAN LoadFileBootEnabled() {
  UINTN size = 0;
  PoolPtr<UINT8> data(static_cast<UINT8 *>(GetVariableData(QV_BOOT_OPTIONS_VARIABLE_NAME, &gQvVendorGuid, &size)));
  // A missing variable counts as not enabled, and the size is tested before the first byte is
  // read. Bytes after the first are ignored.
  return data && size >= 1 && data[0] == QV_BOOT_OPTIONS_NETWORK_BOOT_ENABLED;
}
