#include "devices/path_expansion.h"

#include "platform/amt/removable_search_exclusion.h"
#include "platform/firmware.h"
#include "platform/pci.h"
#include "platform/pe_image.h"
#include "platform/pi/firmware_volume.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/pci_io.h"
#include "platform/protocols/simple_file_system.h"
#include "platform/unaligned.h"
#include "services/connect.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/file_access.h"
#include "support/firmware_access.h"
#include "support/fv_access.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/scope_guard.h"
#include "support/status.h"
#include "support/wide_string.h"

namespace {

BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType;
}

BOOLEAN IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
}

BOOLEAN IsUsbShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) || IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
}

// Size of a valid path without its end node.
UINTN PathBodySize(const EFI_DEVICE_PATH_PROTOCOL *Path) { return DevicePathSize(Path) - END_DEVICE_PATH_LENGTH; }

// ---- The "HDDP" cache ----------------------------------------------------------

VOID DeleteHddp() { IgnoreStatus(RS()->SetVariable(HDDP_VARIABLE_NAME, &gHddpVariableGuid, 0, 0, nullptr)); }

// A failed write only costs the next boot a full search. A value left with
// other attributes (by an earlier firmware) refuses the rewrite. A
// non-volatile one with plain attributes (runtime access the only
// difference) is rewritten with its own attributes: one write, so that a
// power loss leaves either the old value or the new one. Deleting it and
// writing anew would lose every cached instance at a cut between the two.
// Any other value (volatile, or with attributes this cache never carries) is
// deleted and written anew.
VOID WriteHddp(const EFI_DEVICE_PATH_PROTOCOL *Value, UINTN Size) {
  EFI_STATUS status = RS()->SetVariable(HDDP_VARIABLE_NAME, &gHddpVariableGuid, HDDP_VARIABLE_ATTRIBUTES, Size, Value);
  if (status != EFI_INVALID_PARAMETER) return;
  UINT32 attributes = 0;
  UINTN existing = 0;
  status = RS()->GetVariable(HDDP_VARIABLE_NAME, &gHddpVariableGuid, &attributes, &existing, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL || attributes == HDDP_VARIABLE_ATTRIBUTES) return;
  if ((attributes & ~(UINT32)EFI_VARIABLE_RUNTIME_ACCESS) == HDDP_VARIABLE_ATTRIBUTES) {
    IgnoreStatus(RS()->SetVariable(HDDP_VARIABLE_NAME, &gHddpVariableGuid, attributes, Size, Value));
    return;
  }
  DeleteHddp();
  IgnoreStatus(RS()->SetVariable(HDDP_VARIABLE_NAME, &gHddpVariableGuid, HDDP_VARIABLE_ATTRIBUTES, Size, Value));
}

// The cache as a valid multi-instance path filling the whole variable, or
// null; a value that is no such path is deleted.
EFI_DEVICE_PATH_PROTOCOL *ReadHddp() {
  UINTN size = 0;
  auto *value = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(GetVariableData(HDDP_VARIABLE_NAME, &gHddpVariableGuid, &size));
  if (value == nullptr) return nullptr;
  // The bounded validity check has to come first, because DevicePathSize follows node lengths
  // without knowing where the variable ends. The size comparison then rejects a value with bytes
  // left over after its final end node.
  if (!DevicePathIsValid(value, size) || DevicePathSize(value) != size) {
    PoolFree(value);
    DeleteHddp();
    return nullptr;
  }
  return value;
}

// Cuts a valid multi-instance path after its HDDP_MAX_INSTANCES-th instance
// (that instance's end becomes the end of the whole path); its new size.
UINTN KeepFirstInstances(EFI_DEVICE_PATH_PROTOCOL *Path) {
  // The count starts at 1 because separators stand between instances. With a limit of 2 and a path
  // A, B, C, the separator after A raises the count to 2 and the one after B becomes the final
  // end, leaving A, B. A path that has no more instances than the limit runs to its own end
  // unchanged.
  UINTN instances = 1;
  EFI_DEVICE_PATH_PROTOCOL *node = Path;
  while (!IsDevicePathEnd(node)) {
    if (IsDevicePathEndInstance(node)) {
      if (instances == HDDP_MAX_INSTANCES) {
        SetDevicePathEndNode(node);
        break;
      }
      ++instances;
    }
    node = NextDevicePathNode(node);
  }
  return DevicePathSize(Path);
}

// Step 2 of the expansion: the first cached instance that matches Node and
// can be connected; the cache is reordered when it was not first. A new path
// (the instance) or null.
EFI_DEVICE_PATH_PROTOCOL *FindCachedInstance(const EFI_DEVICE_PATH_PROTOCOL *Cache, const HARDDRIVE_DEVICE_PATH *Node) {
  EFI_DEVICE_PATH_PROTOCOL *cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Cache);
  for (UINTN index = 0;; ++index) {
    // Each call hands out a new copy of one instance and moves cursor on; a null copy ends the
    // search. Cache itself is not modified, so it can still be used whole for the reordering
    // below.
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> instance(DevicePathNextInstance(&cursor, nullptr));
    if (!instance) return nullptr;
    if (!PartitionNodeMatches(instance.Get(), Node)) continue;
    // A matching instance may describe a place where the disk no longer is. One that cannot be
    // connected is passed over but stays in the cache, and the search goes on to later instances.
    if (EFI_ERROR(ConnectDevicePath(instance.Get(), nullptr))) continue;
    // A hit at index 0 is already in front, so the variable is not written again. Otherwise the
    // hit moves to the front: a cache A, B, C with a hit on B becomes B, A, C. When nothing
    // remains besides the hit, it is stored alone.
    if (index != 0) {
      PoolPtr<EFI_DEVICE_PATH_PROTOCOL> rest(RemoveMatchingInstances(Cache, instance.Get()));
      PoolPtr<EFI_DEVICE_PATH_PROTOCOL> reordered(rest ? DevicePathAppendInstance(instance.Get(), rest.Get())
                                                       : DevicePathDuplicate(instance.Get()));
      // KeepFirstInstances shortens the block in place and returns its new size. The other
      // argument points to the same block, so the written data and size agree whichever argument
      // is evaluated first. If building the new order failed, the old cache simply stays.
      if (reordered) WriteHddp(reordered.Get(), KeepFirstInstances(reordered.Get()));
    }
    return instance.Release();
  }
}

// Step 3: every controller connected, the first Block I/O device whose path
// matches Node; the cache gets it in front. A new path (the device's) or null.
EFI_DEVICE_PATH_PROTOCOL *SearchPartition(const EFI_DEVICE_PATH_PROTOCOL *Cache, const HARDDRIVE_DEVICE_PATH *Node) {
  // The handle list must be taken after connecting, since partition handles may only come into
  // being when their drivers start. This cost is why the cache is tried before this search.
  IgnoreStatus(ConnectAllControllers());
  HandleBuffer handles = HandlesWith(&gEfiBlockIoProtocolGuid);
  for (UINTN i = 0; i < handles.Count(); ++i) {
    const EFI_DEVICE_PATH_PROTOCOL *device = HandleDevicePath(handles[i]);
    if (device == nullptr || !PartitionNodeMatches(device, Node)) continue;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> found(DevicePathDuplicate(device));
    if (!found) return nullptr;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> rest;
    if (Cache != nullptr) {
      // The cache can already hold this path, for example when connecting it failed in
      // FindCachedInstance. Its old entry is removed before the path goes in front, so that it is
      // not listed twice.
      rest.Reset(InstanceIsPresent(Cache, found.Get()) ? RemoveMatchingInstances(Cache, found.Get())
                                                       : DevicePathDuplicate(Cache));
    }
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> value(rest ? DevicePathAppendInstance(found.Get(), rest.Get())
                                                 : DevicePathDuplicate(found.Get()));
    // Storing the cache is optional: if the new value could not be built or written, the partition
    // found is still returned.
    if (value) WriteHddp(value.Get(), KeepFirstInstances(value.Get()));
    return found.Release();
  }
  return nullptr;
}

// ---- USB short forms ------------------------------------------------------------

// The first USB class or WWID node of a valid path, or null.
const EFI_DEVICE_PATH_PROTOCOL *FindUsbShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (IsUsbShortFormNode(node)) return node;
  }
  return nullptr;
}

// The node that begins at Offset of a valid path, or null when no node of
// the path (other than the final end node) begins there.
const EFI_DEVICE_PATH_PROTOCOL *NodeAt(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Offset) {
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    // Requiring an exact node start keeps a caller's offset from landing inside a node. With nodes
    // beginning at 0, 12 and 18, offset 12 gives the second node, while offset 10 is given up as
    // soon as the walk reaches 12.
    const UINTN at = (UINTN)((const UINT8 *)node - (const UINT8 *)Path);
    if (at == Offset) return node;
    if (at > Offset) return nullptr;
  }
  return nullptr;
}

// The USB short-form expansion (step 3 of GetBootFileBuffer) with the
// devices found now. *Path receives the last candidate tried (the expanded
// path when a buffer is returned, else null).
VOID *TryUsbDevices(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PrefixSize, const EFI_DEVICE_PATH_PROTOCOL *Remainder,
                    EFI_DEVICE_PATH_PROTOCOL **Candidate, UINTN *FileSize) {
  UINTN count = 0;
  PoolPtr<EFI_HANDLE> handles(FindUsbShortFormDevices(Path, PrefixSize, &count));
  for (UINTN i = 0; i < count; ++i) {
    PoolFreeAndClear(Candidate);
    *Candidate = DevicePathAppend(HandleDevicePath(handles[i]), Remainder);
    // Running out of memory for one candidate does not end the search; the next device is still
    // tried.
    if (*Candidate == nullptr) continue;
    // The recursive call takes ownership of the candidate, then either replaces it with the path
    // actually loaded or leaves null. The short-form node is not part of Remainder, so the
    // device's own path stands in its place, and a candidate naming only a device can still reach
    // the removable-media fallback.
    VOID *buffer = GetBootFileBuffer(Candidate, FileSize);
    if (buffer != nullptr) return buffer;
  }
  return nullptr;
}

// ---- Memory-mapped firmware volume files -----------------------------------------

enum class FvFileCheck { NoVolume, HasFile, NoFile };

// Step 1 of FixMemoryMappedFvPath on a valid path.
FvFileCheck CheckFvFilePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_PROTOCOL *rest = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *interface = nullptr;
  if (EFI_ERROR(ProtocolAlong(Path, gEfiFirmwareVolume2ProtocolGuid, &rest, &interface))) return FvFileCheck::NoVolume;
  if (!IsNode(rest, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
      DevicePathNodeLength(rest) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
    return FvFileCheck::NoFile;
  EFI_GUID name;
  MemCopy(&name, &((const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *)rest)->FvFileName, sizeof(name));
  auto *volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(interface);
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 authentication = 0;
  const EFI_STATUS status = volume->ReadFile(volume, &name, nullptr, &size, &type, &attributes, &authentication);
  return EFI_ERROR(status) ? FvFileCheck::NoFile : FvFileCheck::HasFile;
}

// Volume's path followed by Tail when that volume holds the file; else null.
EFI_DEVICE_PATH_PROTOCOL *VolumeCandidate(EFI_HANDLE Volume, const EFI_DEVICE_PATH_PROTOCOL *Tail) {
  const EFI_DEVICE_PATH_PROTOCOL *volume_path = HandleDevicePath(Volume);
  if (volume_path == nullptr) return nullptr;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> candidate(DevicePathAppend(volume_path, Tail));
  // The joined path is checked as a whole, so a candidate is accepted only when LocateDevicePath
  // resolves it to a volume that really holds the file named in Tail.
  if (!candidate || CheckFvFilePath(candidate.Get()) != FvFileCheck::HasFile) return nullptr;
  return candidate.Release();
}

// Accepts exactly two nodes, a memory-mapped range and a firmware file, followed by the end. Path
// must be valid and non-null: each step to the next node is taken only after the current one has
// proved not to be the end node.
BOOLEAN IsMemoryMappedFvFilePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (!IsNode(Path, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *file = NextDevicePathNode(Path);
  if (!IsNode(file, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP)) return FALSE;
  return IsDevicePathEnd(NextDevicePathNode(file));
}

// ---- Removable media -------------------------------------------------------------

// Makes the device along Path notice its medium: its Block I/O handle is
// connected and block 0 read; without one, the deepest handle on the path
// is connected unless a file system is there already.
VOID WakeDevice(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_HANDLE handle = nullptr;
  if (!EFI_ERROR(HandleAlong(Path, gEfiBlockIoProtocolGuid, &handle))) {
    IgnoreStatus(BS()->ConnectController(handle, nullptr, nullptr, TRUE));
    auto *block_io = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(handle, gEfiBlockIoProtocolGuid);
    if (block_io == nullptr) return;
    if (block_io->Media == nullptr || block_io->Media->BlockSize == 0) return;
    PoolPtr<VOID> scratch(PoolAlloc(block_io->Media->BlockSize));
    if (!scratch) return;
    IgnoreStatus(block_io->ReadBlocks(block_io, block_io->Media->MediaId, 0, block_io->Media->BlockSize, scratch.Get()));
    return;
  }
  if (!EFI_ERROR(HandleAlong(Path, gEfiSimpleFileSystemProtocolGuid, &handle))) return;
  if (!EFI_ERROR(HandleAlong(Path, gEfiDevicePathProtocolGuid, &handle))) {
    IgnoreStatus(BS()->ConnectController(handle, nullptr, nullptr, TRUE));
  }
}

}  // namespace

// Compares only the first hard drive node of Path with Node, so a full path such as controller,
// disk, partition can match a short path that starts at the partition. Null, invalid or truncated
// input and signature types other than MBR and GUID give FALSE, which means that a partition
// without a signature cannot be found this way.
BOOLEAN PartitionNodeMatches(const EFI_DEVICE_PATH_PROTOCOL *Path, const HARDDRIVE_DEVICE_PATH *Node) {
  if (Path == nullptr || Node == nullptr || !DevicePathIsValid(Path, 0)) return FALSE;
  if (DevicePathNodeLength(&Node->Header) < sizeof(HARDDRIVE_DEVICE_PATH)) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *node = Path;
  while (!IsDevicePathEnd(node) && !IsHardDriveNode(node)) node = NextDevicePathNode(node);
  if (IsDevicePathEnd(node) || DevicePathNodeLength(node) < sizeof(HARDDRIVE_DEVICE_PATH)) return FALSE;
  const auto *found = (const HARDDRIVE_DEVICE_PATH *)node;
  if (found->MBRType != Node->MBRType || found->SignatureType != Node->SignatureType) return FALSE;
  switch (Node->SignatureType) {
    case SIGNATURE_TYPE_MBR:
      // The disk signature names the disk; the number names the partition.
      return MemCompare(found->Signature, Node->Signature, 4) == 0 &&
             ReadUnaligned32(&found->PartitionNumber) == ReadUnaligned32(&Node->PartitionNumber);
    case SIGNATURE_TYPE_GUID:
      return MemCompare(found->Signature, Node->Signature, 16) == 0;
    default:
      return FALSE;
  }
}

VOID ExpandPartitionPath(PoolPtr<EFI_DEVICE_PATH_PROTOCOL> &Path) {
  // Ownership moves out of Path at once, so every early return leaves Path null, which callers
  // read as failure. The old block must live until the end of the function, because node and rest
  // point into it.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> old(Move(Path));
  if (!old || !DevicePathIsValid(old.Get(), 0) || !IsHardDriveNode(old.Get()) ||
      DevicePathNodeLength(old.Get()) < sizeof(HARDDRIVE_DEVICE_PATH))
    return;
  const auto *node = (const HARDDRIVE_DEVICE_PATH *)old.Get();
  const EFI_DEVICE_PATH_PROTOCOL *rest = NextDevicePathNode(old.Get());

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> cache(ReadHddp());
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> partition;
  if (cache) partition.Reset(FindCachedInstance(cache.Get(), node));
  // The cache is still passed on after a miss, so that the search can keep its other entries
  // behind the partition it finds.
  if (!partition) partition.Reset(SearchPartition(cache.Get(), node));
  if (!partition) return;
  // The partition's path already ends in its own hard drive node, so only the nodes after the
  // short path's first node are added. A short path of partition and file becomes controller,
  // disk, partition, file.
  Path.Reset(DevicePathAppend(partition.Get(), rest));
}

// Leaves the caller's path untouched by expanding a copy. The result is a new path owned by the
// caller, or null when Path does not start with a hard drive node, no partition matches, or memory
// runs out.
EFI_DEVICE_PATH_PROTOCOL *ExpandHardDrivePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr || !DevicePathIsValid(Path, 0) || !IsHardDriveNode(Path)) return nullptr;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> copy(DevicePathDuplicate(Path));
  if (!copy) return nullptr;
  ExpandPartitionPath(copy);
  return copy.Release();
}

// Vendor and product 0xFFFF, and class, subclass or protocol 0xFF, are wildcards in the node. A
// device that cannot deliver a descriptor needed for the comparison does not match.
BOOLEAN MatchUsbClassNode(EFI_USB_IO_PROTOCOL *UsbIo, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (UsbIo == nullptr || Node == nullptr || !IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
      DevicePathNodeLength(Node) < sizeof(USB_CLASS_DEVICE_PATH))
    return FALSE;
  const auto *usb_class = (const USB_CLASS_DEVICE_PATH *)Node;
  EFI_USB_DEVICE_DESCRIPTOR device;
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &device))) return FALSE;
  if (usb_class->VendorId != 0xFFFF && usb_class->VendorId != device.IdVendor) return FALSE;
  if (usb_class->ProductId != 0xFFFF && usb_class->ProductId != device.IdProduct) return FALSE;
  UINT8 triple[3] = {device.DeviceClass, device.DeviceSubClass, device.DeviceProtocol};
  // Device class 0 means that the class is declared by the interface instead. For a device of
  // class 0 whose interface reports 8, 6, 0x50, a node asking for 8, 0xFF, 0xFF matches: the first
  // value is equal and the other two are skipped.
  if (device.DeviceClass == 0) {
    EFI_USB_INTERFACE_DESCRIPTOR interface;
    if (EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &interface))) return FALSE;
    triple[0] = interface.InterfaceClass;
    triple[1] = interface.InterfaceSubClass;
    triple[2] = interface.InterfaceProtocol;
  }
  const UINT8 wanted[3] = {usb_class->DeviceClass, usb_class->DeviceSubClass, usb_class->DeviceProtocol};
  for (UINTN i = 0; i < 3; ++i) {
    if (wanted[i] != 0xFF && wanted[i] != triple[i]) return FALSE;
  }
  return TRUE;
}

// Unlike the class match there are no wildcards: vendor, product and interface number must all be
// equal, and the node's serial must be the tail of the device's serial string in at least one
// supported language. A device without a serial string does not match.
BOOLEAN MatchUsbWwidNode(EFI_USB_IO_PROTOCOL *UsbIo, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (UsbIo == nullptr || Node == nullptr || !IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP) ||
      DevicePathNodeLength(Node) < sizeof(USB_WWID_DEVICE_PATH))
    return FALSE;
  const auto *wwid = (const USB_WWID_DEVICE_PATH *)Node;
  EFI_USB_DEVICE_DESCRIPTOR device;
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &device))) return FALSE;
  if (wwid->VendorId != device.IdVendor || wwid->ProductId != device.IdProduct) return FALSE;
  EFI_USB_INTERFACE_DESCRIPTOR interface;
  if (EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &interface))) return FALSE;
  if (wwid->InterfaceNumber != interface.InterfaceNumber) return FALSE;
  if (device.StrSerialNumber == 0) return FALSE;
  UINT16 *languages = nullptr;
  UINT16 table_size = 0;
  if (EFI_ERROR(UsbIo->UsbGetSupportedLanguages(UsbIo, &languages, &table_size)) || languages == nullptr ||
      table_size < sizeof(UINT16))
    return FALSE;

  // The node's serial: its characters up to the node's end, one fewer when
  // the last one is a NUL. It may sit at any address: compared as bytes.
  const UINT8 *serial = (const UINT8 *)Node + sizeof(USB_WWID_DEVICE_PATH);
  UINTN length = (DevicePathNodeLength(Node) - sizeof(USB_WWID_DEVICE_PATH)) / sizeof(CHAR16);
  if (length > 0 && ReadUnaligned16(serial + (length - 1) * sizeof(CHAR16)) == 0) --length;

  // The table size is in bytes, so 4 bytes list two languages. The table belongs to the USB driver
  // and is not freed here, whereas every string descriptor is a separate block that this loop
  // frees.
  const UINTN language_count = table_size / sizeof(UINT16);
  for (UINTN i = 0; i < language_count; ++i) {
    const UINT16 language = ReadUnaligned16((const UINT8 *)languages + i * sizeof(UINT16));
    CHAR16 *text = nullptr;
    if (EFI_ERROR(UsbIo->UsbGetStringDescriptor(UsbIo, language, device.StrSerialNumber, &text)) || text == nullptr) {
      PoolFree(text);
      continue;
    }
    // The node may carry only the last characters of a long serial. For text 'ABC123456' and node
    // serial '3456', the lengths are 9 and 4 and the comparison starts at character 5. Checking
    // the lengths first keeps that subtraction from wrapping below zero.
    const UINTN text_length = WideStrLength(text);
    const BOOLEAN match =
        text_length >= length && MemCompare(text + (text_length - length), serial, length * sizeof(CHAR16)) == 0;
    PoolFree(text);
    if (match) return TRUE;
  }
  return FALSE;
}

EFI_HANDLE *FindUsbShortFormDevices(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PrefixSize, UINTN *Count) {
  if (Count == nullptr) return nullptr;
  *Count = 0;
  if (Path == nullptr || !DevicePathIsValid(Path, 0)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *short_form = NodeAt(Path, PrefixSize);
  if (short_form == nullptr) return nullptr;
  HandleBuffer handles = HandlesWith(&gEfiUsbIoProtocolGuid);
  UINTN kept = 0;
  for (UINTN i = 0; i < handles.Count(); ++i) {
    auto *usb_io = ProtocolOn<EFI_USB_IO_PROTOCOL>(handles[i], gEfiUsbIoProtocolGuid);
    if (usb_io == nullptr) continue;
    const EFI_DEVICE_PATH_PROTOCOL *device = HandleDevicePath(handles[i]);
    if (device == nullptr || !DevicePathIsValid(device, 0) || PathBodySize(device) < PrefixSize ||
        MemCompare(device, Path, PrefixSize) != 0)
      continue;
    if (!MatchUsbClassNode(usb_io, short_form) && !MatchUsbWwidNode(usb_io, short_form)) continue;
    handles[kept++] = handles[i];
  }
  if (kept == 0) return nullptr;
  UINTN listed = 0;
  EFI_HANDLE *kept_handles = handles.Release(&listed);
  *Count = kept;
  return kept_handles;
}

BOOLEAN IsUsbHostController(EFI_PCI_IO_PROTOCOL *PciIo) {
  UINT8 class_code[3] = {0, 0, 0};  // programming interface, subclass, base class
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, 3, class_code))) return FALSE;
  return class_code[2] == PCI_CLASS_SERIAL && class_code[1] == PCI_CLASS_SERIAL_USB ? TRUE : FALSE;
}

EFI_STATUS ConnectUsbHostControllers(const EFI_DEVICE_PATH_PROTOCOL *ShortFormPath) {
  RETURN_STATUS_IF(ShortFormPath == nullptr || !DevicePathIsValid(ShortFormPath, 0) ||
                       !IsUsbShortFormNode(ShortFormPath),
                   EFI_INVALID_PARAMETER);
  BOOLEAN any = FALSE;
  IgnoreStatus(ForEachHandleWith<EFI_PCI_IO_PROTOCOL>(gEfiPciIoProtocolGuid, [&](EFI_HANDLE Handle,
                                                                                EFI_PCI_IO_PROTOCOL *PciIo) {
    if (!IsUsbHostController(PciIo)) return;
    if (!EFI_ERROR(
            BS()->ConnectController(Handle, nullptr, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(ShortFormPath), FALSE)))
      any = TRUE;
  }));
  return any ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Finds a firmware file again when the memory range stored in its path no longer leads to a
// volume. A path that already reaches the file is kept; one that reaches a volume without the file
// becomes null; one that reaches no volume gets the path of a volume holding the file, or stays as
// it was if there is none.
VOID FixMemoryMappedFvPath(PoolPtr<EFI_DEVICE_PATH_PROTOCOL> &Path) {
  if (!Path || !DevicePathIsValid(Path.Get(), 0) || IsDevicePathEnd(Path.Get())) return;
  switch (CheckFvFilePath(Path.Get())) {
    case FvFileCheck::HasFile:
      return;
    case FvFileCheck::NoFile:
      Path.Reset();
      return;
    case FvFileCheck::NoVolume:
      break;
  }
  // Only the first node, the old location, is replaced. tail points into Path's block, so Path may
  // be reset only after the last candidate has been built.
  const EFI_DEVICE_PATH_PROTOCOL *tail = NextDevicePathNode(Path.Get());
  const EFI_HANDLE own = OwnFirmwareVolume();
  EFI_DEVICE_PATH_PROTOCOL *found = own != nullptr ? VolumeCandidate(own, tail) : nullptr;
  if (found == nullptr) {
    HandleBuffer volumes = HandlesWith(&gEfiFirmwareVolume2ProtocolGuid);
    for (UINTN i = 0; i < volumes.Count() && found == nullptr; ++i) {
      // The image's own volume was tried first, so that it wins when several volumes hold the
      // file; trying it again here would only repeat the failed check.
      if (volumes[i] != own) found = VolumeCandidate(volumes[i], tail);
    }
  }
  if (found != nullptr) Path.Reset(found);
}

EFI_STATUS CheckRemovableBootImage(EFI_HANDLE FileSystem, UINT8 *DosHeader, UINT8 *PeHeader) {
  RETURN_STATUS_IF(FileSystem == nullptr || DosHeader == nullptr || PeHeader == nullptr, EFI_INVALID_PARAMETER);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  RETURN_IF_ERROR(ProtocolOn(FileSystem, gEfiSimpleFileSystemProtocolGuid, &fs));
  RETURN_STATUS_IF(fs == nullptr, EFI_UNSUPPORTED);
  FileHandle root;
  RETURN_IF_ERROR(fs->OpenVolume(fs, root.Out()));
  RETURN_STATUS_IF(root.Get() == nullptr, EFI_DEVICE_ERROR);
  FileHandle file;
  RETURN_IF_ERROR(root.Get()->Open(root.Get(), file.Out(), const_cast<CHAR16 *>(REMOVABLE_BOOT_FILE_NAME),
                                   EFI_FILE_MODE_READ, 0));
  RETURN_STATUS_IF(file.Get() == nullptr, EFI_DEVICE_ERROR);
  PoolPtr<EFI_FILE_INFO> info;
  RETURN_IF_ERROR(ReadFileInfo(file.Get(), &info));
  const UINT64 file_size = info->FileSize;

  UINTN size = REMOVABLE_BOOT_DOS_HEADER_SIZE;
  RETURN_IF_ERROR(file.Get()->Read(file.Get(), &size, DosHeader));
  RETURN_STATUS_IF(size < REMOVABLE_BOOT_DOS_HEADER_SIZE, EFI_LOAD_ERROR);
  RETURN_STATUS_IF(ReadUnaligned16(DosHeader) != EFI_IMAGE_DOS_SIGNATURE, EFI_LOAD_ERROR);
  const UINT32 pe_offset = ReadUnaligned32(DosHeader + __builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
  RETURN_STATUS_IF(pe_offset >= file_size, EFI_LOAD_ERROR);

  RETURN_IF_ERROR(file.Get()->SetPosition(file.Get(), pe_offset));
  size = REMOVABLE_BOOT_PE_HEADER_SIZE;
  RETURN_IF_ERROR(file.Get()->Read(file.Get(), &size, PeHeader));
  RETURN_STATUS_IF(size < REMOVABLE_BOOT_PE_HEADER_SIZE, EFI_LOAD_ERROR);
  RETURN_STATUS_IF(ReadUnaligned32(PeHeader) != EFI_IMAGE_NT_SIGNATURE, EFI_LOAD_ERROR);
  const UINT16 magic = ReadUnaligned16(PeHeader + REMOVABLE_BOOT_PE_MAGIC_OFFSET);
  RETURN_STATUS_IF(magic != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC && magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC,
                   EFI_LOAD_ERROR);
  return EFI_SUCCESS;
}

EFI_HANDLE FindRemovableBootFileSystem(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr || !DevicePathIsValid(Path, 0)) return nullptr;
  WakeDevice(Path);
  const UINTN prefix = PathBodySize(Path);
  HandleBuffer handles = HandlesWith(&gEfiSimpleFileSystemProtocolGuid);
  UINT8 dos_header[REMOVABLE_BOOT_DOS_HEADER_SIZE];
  UINT8 pe_header[REMOVABLE_BOOT_PE_HEADER_SIZE];
  for (UINTN i = 0; i < handles.Count(); ++i) {
    const EFI_DEVICE_PATH_PROTOCOL *device = HandleDevicePath(handles[i]);
    if (device == nullptr || !DevicePathIsValid(device, 0)) continue;
    VOID *exclusion = nullptr;
    if (!EFI_ERROR(ProtocolOn(handles[i], gRemovableSearchExclusionProtocolGuid, &exclusion)) &&
        !DevicePathHasUsbNode(device))
      continue;
    if (PathBodySize(device) < prefix || MemCompare(device, Path, prefix) != 0) continue;
    if (EFI_ERROR(CheckRemovableBootImage(handles[i], dos_header, pe_header))) continue;
    const UINT16 machine = ReadUnaligned16(pe_header + REMOVABLE_BOOT_PE_MACHINE_OFFSET);
    const UINT16 subsystem = ReadUnaligned16(pe_header + REMOVABLE_BOOT_PE_SUBSYSTEM_OFFSET);
    if ((machine == IMAGE_FILE_MACHINE_X64 || machine == IMAGE_FILE_MACHINE_EBC) &&
        subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION)
      return handles[i];
  }
  return nullptr;
}

// Takes ownership of *FilePath. On success it returns the file in a new pool buffer and replaces
// *FilePath with the full path that was loaded; on failure *FilePath is null and *FileSize is 0,
// so the caller must not use or free the path it passed in.
VOID *GetBootFileBuffer(EFI_DEVICE_PATH_PROTOCOL **FilePath, UINTN *FileSize) {
  if (FilePath == nullptr || FileSize == nullptr) return nullptr;
  *FileSize = 0;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(*FilePath);
  *FilePath = nullptr;
  if (!path || !DevicePathIsValid(path.Get(), 0)) return nullptr;
  // The result is ignored because a short-form path cannot be connected before it is expanded, and
  // the later steps fail by themselves if the device is absent.
  IgnoreStatus(ConnectDevicePath(path.Get(), nullptr));

  PoolPtr<VOID> buffer;
  UINTN size = 0;
  if (IsHardDriveNode(path.Get())) {
    ExpandPartitionPath(path);
    if (!path) return nullptr;
  } else if (const EFI_DEVICE_PATH_PROTOCOL *short_form = FindUsbShortFormNode(path.Get())) {
    const UINTN prefix = (UINTN)((const UINT8 *)short_form - (const UINT8 *)path.Get());
    const EFI_DEVICE_PATH_PROTOCOL *remainder = NextDevicePathNode(short_form);
    EFI_DEVICE_PATH_PROTOCOL *candidate = nullptr;
    buffer.Reset(TryUsbDevices(path.Get(), prefix, remainder, &candidate, &size));
    // Devices behind host controllers that were never connected are found
    // only after connecting them, and only a path that names no place
    // before its short form can be completed that way.
    if (!buffer && prefix == 0 && !EFI_ERROR(ConnectUsbHostControllers(path.Get()))) {
      buffer.Reset(TryUsbDevices(path.Get(), prefix, remainder, &candidate, &size));
    }
    if (!buffer) PoolFreeAndClear(&candidate);
    // Only now may the original path be released: short_form and remainder point into it and were
    // needed by both attempts. On success the candidate already names the loaded file, and the
    // buffer being set makes the reads below be skipped.
    path.Reset(candidate);
    if (!buffer) return nullptr;
  }

  if (IsMemoryMappedFvFilePath(path.Get())) {
    FixMemoryMappedFvPath(path);
    if (!path) return nullptr;
  }

  if (!buffer) {
    UINT32 authentication = 0;
    buffer.Reset(ReadFileByDevicePath(path.Get(), &size, &authentication));
  }
  // Reached when the path could not be read as a file, as with a path that names just a device.
  // path is then replaced by the path of the removable boot file, so the caller learns which file
  // was really loaded.
  if (!buffer) {
    EFI_HANDLE file_system = FindRemovableBootFileSystem(path.Get());
    if (file_system != nullptr) {
      path.Reset(DevicePathForFile(file_system, REMOVABLE_BOOT_FILE_NAME));
      if (path) {
        UINT32 authentication = 0;
        buffer.Reset(ReadFileByDevicePath(path.Get(), &size, &authentication));
      }
    }
  }
  if (!buffer) return nullptr;
  *FileSize = size;
  *FilePath = path.Release();
  return buffer.Release();
}
